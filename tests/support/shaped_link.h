// A slow link with a deep queue between two network namespaces made for one
// test, as a cheap router or a cellular uplink gives its users: a veth pair
// whose two ends each send through `tc tbf` (a rate and a queue holding that
// much time of it); TCP's congestion control is the host's default. What
// the client sends can be made to be lost on the way (nftables on the
// server's side), for one of its connections as at a full queue's tail, or
// for all as on a link that is gone. Traffic stays in the two namespaces. Needs root, iproute2 (ip, tc)
// and nftables (nft).
//
// Typical use:
//   if (auto why = ShapedLink::unavailable()) GTEST_SKIP() << *why;
//   ShapedLink link({.rate = "1mbit", .queue = "1200ms"});
//   std::unique_ptr<SlowLinkServer> server;
//   link.in_server([&] { server = std::make_unique<SlowLinkServer>(options); });
//   link.in_client([&] { transport = make_curl_transport(...); });
//
// A socket belongs to the namespace of the thread that made it, and a thread
// starts in its creator's: what in_client() starts (the transport's driver
// thread) makes its connections in the client namespace.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::test {

struct ShapedLinkOptions {
  std::string rate = "1mbit";    // tbf rate, each way
  std::string queue = "1200ms";  // tbf latency: the deep queue
};

class ShapedLink {
 public:
  static constexpr const char* kClientAddress = "10.231.0.1";
  static constexpr const char* kServerAddress = "10.231.0.2";

  // Why no such link can be made here (not root, no ip, tc or nft), or nullopt.
  static std::optional<std::string> unavailable();

  // Makes the namespaces and the link; throws std::runtime_error, naming
  // the command that failed.
  explicit ShapedLink(ShapedLinkOptions options);
  // Deletes both namespaces (and with them the link).
  ~ShapedLink();
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  // Runs `f` on a thread of its own in the client or server namespace and
  // waits for it.
  void in_client(const std::function<void()>& f) const { in_namespace(client_, f); }
  void in_server(const std::function<void()>& f) const { in_namespace(server_, f); }

  // The local ports of the client's established TCP connections to the
  // server, lowest first.
  std::vector<int> client_ports() const;
  // From now on what the client sends from `port` (all it sends, without
  // one) is lost before the server sees it; until deliver_again().
  void lose_from_client(std::optional<int> port = std::nullopt) const;
  void deliver_again() const;

 private:
  static void in_namespace(const std::string& name, const std::function<void()>& f);

  std::string client_;
  std::string server_;
};

}  // namespace fendrel::test
