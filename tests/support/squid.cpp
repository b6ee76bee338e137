/*
 * Runs a real Squid proxy on loopback ports for the life of an object, with its configuration,
 * logs and credentials in a temporary directory. The constructor picks the ports, writes the
 * configuration and starts the process; the destructor stops it and removes the directory.
 * Starting returns only once the ports accept connections, and stopping waits for them to close,
 * so a test can stop and start the same proxy on the same ports. The logs can be read back to see
 * what the proxy was asked for.
 */
#include "squid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "run_program.h"

namespace fendrel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kBasicAuthHelper = "/usr/lib/squid/basic_ncsa_auth";

// A loopback port that was free a moment ago.
int free_port() {
  // Binding to port 0 lets the system choose, and getsockname() tells which port it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("squid fixture: no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A bare connect, closed at once without a byte sent, serves both to see that squid is up and to
// see that its ports are gone.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, so the error messages below can append logs
// that may not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Squid reads its files as its own user (proxy, when started as root).
void write_readable(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), 0644);
}

// An htpasswd line for basic_ncsa_auth: the password in Apache's MD5 crypt.
std::string htpasswd_line(const std::string& user, const std::string& password) {
  // The fixed salt makes the same password give the same line on every run.
  const ProgramResult r = run_program({"/usr/bin/openssl", "passwd", "-apr1", "-salt", "fendrel1", password});
  if (r.exit_status != 0 || r.out.empty()) throw std::runtime_error("squid fixture: openssl passwd failed: " + r.err);
  return user + ":" + r.out;  // ends with the line feed of openssl
}

}  // namespace

Squid::Squid(SquidOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/fendrel-squid-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("squid fixture: mkdtemp");
  dir_ = tmpl;
  // Squid, when started as root, writes its logs as the proxy user.
  ::chmod(dir_.c_str(), 0777);
  http_port_ = free_port();
  // Without a certificate no port is picked here, and a zero https_port_ means everywhere below
  // that there is no https listener.
  if (!options_.tls_cert.empty()) https_port_ = free_port();
  try {
    write_configuration();
    start();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the process and the directory are
    // cleaned up here. The error code form of remove_all() keeps a failed removal from replacing
    // the exception being passed on.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

Squid::~Squid() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Squid::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string Squid::https_url() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

void Squid::write_configuration() const {
  std::string hosts = "127.0.0.1 localhost\n";
  for (const std::string& name : options_.hosts) hosts += "127.0.0.1 " + name + "\n";
  // Refused names resolve as well, so that their refusal comes from the access rule and not from a
  // failed lookup.
  for (const std::string& name : options_.refused_hosts) hosts += "127.0.0.1 " + name + "\n";
  write_readable(dir_ + "/hosts", hosts);

  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << http_port_ << "\n";
  if (https_port_ != 0) {
    // Squid gets copies it may read as its own user.
    write_readable(dir_ + "/proxy.pem", read_file(options_.tls_cert));
    write_readable(dir_ + "/proxy.key", read_file(options_.tls_key));
    conf << "https_port 127.0.0.1:" << https_port_ << " tls-cert=" << dir_ << "/proxy.pem tls-key=" << dir_
         << "/proxy.key\n";
  }
  // Only a squid started as root can change its user; otherwise it runs as the test's own.
  if (::geteuid() == 0) conf << "cache_effective_user proxy\n";
  conf << "pid_filename " << dir_ << "/squid.pid\n"
       << "cache_log " << dir_ << "/cache.log\n"
       << "access_log stdio:" << dir_ << "/access.log\n"
       << "coredump_dir " << dir_ << "\n"
       << "hosts_file " << dir_ << "/hosts\n"
       << "dns_nameservers 127.0.0.1\n"
       << "visible_hostname fendrel-test-proxy\n"
       << "cache deny all\n"
       << "cache_mem 4 MB\n"
       << "shutdown_lifetime 0 seconds\n"
       << "pinger_enable off\n"
       << "netdb_filename none\n"
       << "logfile_rotate 0\n"
       << "max_filedescriptors 1024\n"
       << "forwarded_for delete\n"
       << "via off\n"
       << "acl CONNECT method CONNECT\n";
  // Squid takes the http_access lines in order and the first match decides, so this denial must
  // precede the allowing lines below. With "blocked.test" refused, a CONNECT to it is denied,
  // while a plain http request to it goes on to the next rule.
  if (!options_.refused_hosts.empty()) {
    conf << "acl refused dstdomain";
    for (const std::string& name : options_.refused_hosts) conf << " " << name;
    conf << "\nhttp_access deny CONNECT refused\n";
  }
  // With a user set, only requests that carry valid credentials match the allowing rule; the rest
  // reach the final denial.
  if (!options_.user.empty()) {
    write_readable(dir_ + "/htpasswd", htpasswd_line(options_.user, options_.password));
    conf << "auth_param basic program " << kBasicAuthHelper << " " << dir_ << "/htpasswd\n"
         << "auth_param basic children 2 startup=1\n"
         << "auth_param basic realm fendrel-test\n"
         << "acl login proxy_auth REQUIRED\n"
         << "http_access allow login\n";
  } else {
    conf << "http_access allow all\n";
  }
  conf << "http_access deny all\n";
  write_readable(dir_ + "/squid.conf", conf.str());
}

void Squid::start() {
  // Calling this while squid runs does nothing. After stop() it starts squid again with the same
  // files and ports.
  if (pid_ > 0) return;
  const std::string conf = dir_ + "/squid.conf";
  const std::string output = dir_ + "/squid.out";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("squid fixture: fork");
  // The option -N keeps squid in the foreground, so pid_ is squid itself and not a parent that
  // exits at once. Output is appended, so a restart keeps what the earlier run wrote.
  if (pid_ == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::execl(kSquid, kSquid, "-N", "-f", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked on each round, so that a bad configuration is reported at once with squid's own
    // words and not after 30 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The process is already reaped; clearing the id keeps stop() from signalling a number that
      // may belong to another process by then.
      pid_ = -1;
      throw std::runtime_error("squid fixture: squid ended at start:\n" + read_file(output) +
                               read_file(dir_ + "/cache.log"));
    }
    if (accepts(http_port_) && (https_port_ == 0 || accepts(https_port_))) return;
    std::this_thread::sleep_for(50ms);
  }
  // Squid is stopped before its logs are read, so they include what it wrote while ending.
  stop();
  throw std::runtime_error("squid fixture: squid does not accept connections:\n" + read_file(output) +
                           read_file(dir_ + "/cache.log"));
}

void Squid::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // Polls for up to 10 seconds, then kills; the wait after SIGKILL can block because that signal
  // cannot be ignored.
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid_ = -1;
  // Its helpers (the password checker) end with it; the ports close with
  // the last of them.
  const auto freed = std::chrono::steady_clock::now() + 5s;
  // Waiting for the ports lets a start() that follows bind them again, and a test that stopped the
  // proxy meet refused connections. After 5 seconds it returns regardless.
  while ((accepts(http_port_) || (https_port_ != 0 && accepts(https_port_))) &&
         std::chrono::steady_clock::now() < freed) {
    std::this_thread::sleep_for(20ms);
  }
}

std::string Squid::access_log() const { return read_file(dir_ + "/access.log"); }

std::string Squid::access_log_with(std::string_view text, int count) const {
  // Squid may log a request only after the client has its answer, so the log is read again every
  // 20 ms until `text` occurs `count` times. When time runs out the log is returned as it stands,
  // and the caller has to check it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::string log = access_log();
    int found = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
    if (found >= count || std::chrono::steady_clock::now() >= deadline) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace fendrel::test
