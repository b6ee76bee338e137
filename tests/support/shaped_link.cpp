// The shaped link between two namespaces (shaped_link.h).
#include "shaped_link.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace fendrel::test {
namespace {

// Runs a command (ip and tc say nothing when they succeed).
void run(const std::string& command) {
  // Any non-zero result counts as failure, be it the command's own status or a shell that could
  // not start.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("shaped link: failed: " + command);
}

}  // namespace

std::optional<std::string> ShapedLink::unavailable() {
  if (::geteuid() != 0) return "needs root (network namespaces and tc)";
  if (std::system("command -v ip >/dev/null 2>&1 && command -v tc >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") !=
      0) {
    return "needs iproute2 (ip, tc) and nftables (nft)";
  }
  return std::nullopt;
}

// The names depend on the process id alone: test processes running side by side stay apart, but
// one process can hold only one link at a time.
ShapedLink::ShapedLink(ShapedLinkOptions options) {
  const std::string tag = "fendrel-shaped-" + std::to_string(::getpid());
  client_ = tag + "-c";
  server_ = tag + "-s";
  try {
    run("ip netns add " + client_);
    run("ip netns add " + server_);
    run("ip -n " + client_ + " link add eth0 type veth peer name eth0 netns " + server_);
    // Shaping acts on what an interface sends, so each end needs its own tbf for both directions
    // to be slow. Two full frames of 1514 bytes make 3028, which fits the burst of 3200. At 1mbit,
    // a 1200ms queue holds about 150,000 bytes.
    for (const std::string& ns : {client_, server_}) {
      run("ip -n " + ns + " link set lo up");
      run("ip -n " + ns + " link set eth0 mtu 1500 up");
      // A burst of two packets: the queue, not the burst, holds what waits.
      run("tc -n " + ns + " qdisc add dev eth0 root tbf rate " + options.rate + " burst 3200 latency " + options.queue);
    }
    run("ip -n " + client_ + " addr add " + kClientAddress + "/24 dev eth0");
    run("ip -n " + server_ + " addr add " + kServerAddress + "/24 dev eth0");
    run("ip netns exec " + server_ + " nft add table inet shaped");
    run("ip netns exec " + server_ + " nft add chain inet shaped lost '{ type filter hook input priority 0; }'");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the namespaces are deleted here.
    // Either may not exist yet, hence the silenced errors.
    std::system(("ip netns del " + client_ + " 2>/dev/null; ip netns del " + server_ + " 2>/dev/null").c_str());
    throw;
  }
}

ShapedLink::~ShapedLink() {
  std::system(("ip netns del " + client_ + " 2>/dev/null; ip netns del " + server_ + " 2>/dev/null").c_str());
}

std::vector<int> ShapedLink::client_ports() const {
  const std::string command =
      "ip netns exec " + client_ + " ss -tnH state established dst " + kServerAddress + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
  std::vector<int> ports;
  if (!out) return ports;
  const std::string local = std::string(kClientAddress) + ":";
  char line[512];
  while (std::fgets(line, sizeof line, out.get()) != nullptr) {
    const std::string text(line);
    const std::size_t at = text.find(local);
    if (at != std::string::npos) ports.push_back(std::atoi(text.c_str() + at + local.size()));
  }
  std::sort(ports.begin(), ports.end());
  return ports;
}

// Rules add up: a second call with another port loses both connections' packets.
void ShapedLink::lose_from_client(std::optional<int> port) const {
  run("ip netns exec " + server_ + " nft add rule inet shaped lost ip saddr " + kClientAddress +
      (port ? " tcp sport " + std::to_string(*port) : std::string()) + " drop");
}

// Flushing empties the chain but keeps it, so lose_from_client() can add rules again.
void ShapedLink::deliver_again() const { run("ip netns exec " + server_ + " nft flush chain inet shaped lost"); }

void ShapedLink::in_namespace(const std::string& name, const std::function<void()>& f) {
  std::string failure;
  // setns() moves only the calling thread, so a thread made for this call leaves the caller's
  // namespace as it was. An exception leaving `f` here would end the process, so `f` must handle
  // its own. The join also makes `failure` ready to read.
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "shaped link: cannot enter namespace " + name;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    f();
  }).join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace fendrel::test
