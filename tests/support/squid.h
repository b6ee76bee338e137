// Debian's squid as a real forward proxy for tests.
//
// Squid starts in the foreground (-N) on two free loopback ports with a
// configuration written here, into a directory of its own under /tmp that
// also holds its pid file, logs, password file and hosts file: nothing of
// the machine's squid set-up is used or touched. Every name in `hosts`
// resolves to 127.0.0.1 for squid alone, and squid asks no name server
// but 127.0.0.1, so no request leaves the loopback. Destroying it stops
// squid and removes the directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace fendrel::test {

struct SquidOptions {
  // With a user name, every request needs Basic authentication with it and
  // `password` (checked by squid's basic_ncsa_auth); without one, none.
  std::string user;
  std::string password;
  // Names squid resolves to 127.0.0.1.
  std::vector<std::string> hosts;
  // CONNECT to these names is refused by policy (403 Forbidden).
  std::vector<std::string> refused_hosts;
  // When both are set, an https_port with this certificate and key (PEM).
  std::string tls_cert;
  std::string tls_key;
};

class Squid {
 public:
  // Starts squid and waits until it accepts connections; throws
  // std::runtime_error (with the end of squid's own log) when it does not.
  explicit Squid(SquidOptions options);
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }  // 0 without a certificate
  // "http://127.0.0.1:PORT" and "https://127.0.0.1:PORT", without credentials.
  std::string http_url() const;
  std::string https_url() const;

  // Stops squid (SIGTERM, then SIGKILL after 10 s) and waits for it; the
  // ports are free afterwards. start() brings it back on the same ports.
  void stop();
  void start();

  // Squid's access log so far: one line per request it handled, with its
  // status ("TCP_DENIED/407", "TCP_TUNNEL/200").
  std::string access_log() const;
  // The access log once it holds `count` lines with `text`, or as it is
  // after five seconds: squid writes a line when the transaction has ended
  // on its side, which can be after the client has already gone.
  std::string access_log_with(std::string_view text, int count = 1) const;

 private:
  void write_configuration() const;

  SquidOptions options_;
  std::string dir_;
  int http_port_ = 0;
  int https_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fendrel::test
