// silent-name-server RESOLV_CONF PROGRAM [ARGUMENT...]: runs PROGRAM on a
// host whose name server never answers. Run inside network and mount
// namespaces of the test's own (`unshare --net --mount`): it brings up the
// loopback interface, binds a UDP socket to 127.0.0.1 port 53 that nothing
// ever reads (queries arrive and wait there unanswered), puts RESOLV_CONF in
// place of /etc/resolv.conf, and executes PROGRAM, which inherits the socket
// and so keeps the name server silent for as long as it runs. A step that
// fails ends it with status 125 and a line naming the step.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* step) {
  std::fprintf(stderr, "silent-name-server: %s: %s\n", step, std::strerror(errno));
  return 125;
}

bool loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up =
      ::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
  ::close(s);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: silent-name-server RESOLV_CONF PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  if (!loopback_up()) return fail("bringing up lo");
  // Not closed on exec: the program holds it.
  const int name_server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (name_server < 0 || ::bind(name_server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("binding 127.0.0.1 port 53");
  }
  if (::mount(argv[1], "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    return fail("mounting the resolv.conf over /etc/resolv.conf");
  }
  ::execv(argv[2], argv + 2);
  return fail("executing the program");
}
