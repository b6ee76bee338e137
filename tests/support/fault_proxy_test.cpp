// The fault proxy does to a Put Block what each fault kind says, in front of
// the fake blob service; the soak's verdicts rest on it.
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "fake_service.h"
#include "loopback_socket.h"

namespace {

using fendrel::test::FakeService;
using fendrel::test::Fault;
using fendrel::test::FaultKind;
using fendrel::test::FaultProxy;
using std::chrono::milliseconds;

// What a client saw of one request through the proxy.
struct Exchange {
  std::string answer;  // every byte received
  bool reset = false;  // sending or receiving met a reset
  double seconds = 0;  // from connecting to the end of the connection
};

// Sends a Put Block of `body_size` bytes (block number 0), closes its sending
// side and reads until the proxy ends the connection.
Exchange put_block(int port, std::size_t body_size) {
  Exchange x;
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "PUT /box/blob?comp=block&blockid=" + std::string(88, 'A') +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body_size) +
                              "\r\n\r\n" + std::string(body_size, 'x');
  // A proxy that stops reading makes this fail; what it answered is read next.
  std::string_view rest = request;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      x.reset = errno == ECONNRESET;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      x.answer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    x.reset = x.reset || (n < 0 && errno == ECONNRESET);
    break;
  }
  ::close(fd);
  x.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return x;
}

struct Case {
  const char* name;
  Fault fault;
  std::size_t body_size;
  const char* answer_starts;  // "" for no answer at all
  const char* answer_holds;   // a further piece of the answer, or ""
  bool reset;
  bool reaches_service;
  double min_seconds;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Fault fault(FaultKind kind, double at = 0, int ms = 0, int retry_after = 0, bool reset = false) {
  Fault f;
  f.kind = kind;
  f.at = at;
  f.duration = milliseconds(ms);
  f.retry_after_seconds = retry_after;
  f.reset = reset;
  return f;
}

Fault slow_drain(std::size_t rate, int ms) {
  Fault f = fault(FaultKind::kSlowDrain, 0, ms);
  f.drain_rate = rate;
  return f;
}

Fault dripped_head(int bytes, int ms) {
  Fault f = fault(FaultKind::kDrippedHead, 0, ms);
  f.dripped_bytes = bytes;
  return f;
}

class FaultKinds : public ::testing::TestWithParam<Case> {};

TEST_P(FaultKinds, DoToARequestWhatTheySay) {
  const Case& c = GetParam();
  FakeService service;
  FaultProxy proxy(service.port(), [&](const std::string&, int) { return c.fault; });

  const Exchange x = put_block(proxy.port(), c.body_size);

  EXPECT_TRUE(x.answer.starts_with(c.answer_starts)) << x.answer;
  if (*c.answer_starts == '\0') {
    EXPECT_EQ(x.answer, "");
  }
  EXPECT_NE(x.answer.find(c.answer_holds), std::string::npos) << x.answer;
  EXPECT_EQ(x.reset, c.reset);
  EXPECT_GE(x.seconds, c.min_seconds);
  const auto requests = service.requests();
  const bool reached = requests.size() == 1 && requests[0].body_complete &&
                       requests[0].body_size == static_cast<std::int64_t>(c.body_size);
  EXPECT_EQ(reached, c.reaches_service) << requests.size() << " request(s) at the service";

  const auto records = proxy.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].operation, "block 0");
  EXPECT_EQ(records[0].attempt, 1);
  EXPECT_EQ(records[0].upstream_status, c.reaches_service ? 201 : 0);
}

constexpr std::size_t kSmall = 64 * 1024;
// Far more than the socket buffers hold, so that a proxy that stops reading
// leaves the sender stuck with most of it.
constexpr std::size_t kLarge = 16 * 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Proxy, FaultKinds,
    ::testing::Values(
        Case{"PassedThrough", fault(FaultKind::kNone), kSmall, "HTTP/1.1 201 ", "", false, true, 0},
        Case{"ResetBeforeBody", fault(FaultKind::kResetBeforeBody), kSmall, "", "", true, false, 0},
        Case{"ResetMidBody", fault(FaultKind::kResetMidBody, 0.5), kSmall, "", "", true, false, 0},
        Case{"StallMidBody", fault(FaultKind::kStall, 0.5, 1000), kSmall, "HTTP/1.1 201 ", "", false, true, 1.0},
        Case{"StallBeforeAnswer", fault(FaultKind::kStall, 1, 1000), kSmall, "HTTP/1.1 201 ", "", false, true, 1.0},
        // Cut inside the head: the answer never completes.
        Case{"TruncatedResponse", fault(FaultKind::kTruncatedResponse, 0.1), kSmall, "HTTP/1.1 2", "", false, true, 0},
        Case{"Status500", fault(FaultKind::kStatus500), kSmall, "HTTP/1.1 500 ", "<Code>InternalError</Code>", false,
             false, 0},
        Case{"Status500RetryAfter", fault(FaultKind::kStatus500RetryAfter, 0, 0, 2), kSmall, "HTTP/1.1 500 ",
             "\r\nRetry-After: 2\r\n", false, false, 0},
        Case{"Status503", fault(FaultKind::kStatus503), kSmall, "HTTP/1.1 503 ", "x-ms-error-code: ServerBusy\r\n",
             false, false, 0},
        Case{"Status503RetryAfter", fault(FaultKind::kStatus503RetryAfter, 0, 0, 3), kSmall, "HTTP/1.1 503 ",
             "\r\nRetry-After: 3\r\n", false, false, 0},
        Case{"SlowDrip", fault(FaultKind::kSlowDrip, 0, 1000), kSmall, "HTTP/1.1 201 ", "", false, true, 0.9},
        Case{"Early403ThenReset", fault(FaultKind::kEarly403, 0, 300, 0, true), kLarge, "HTTP/1.1 403 ",
             "<Code>AuthenticationFailed</Code>", true, false, 0},
        Case{"Early403ThenStopsReading", fault(FaultKind::kEarly403, 0, 300, 0, false), kLarge, "HTTP/1.1 403 ",
             "<Code>AuthenticationFailed</Code>", false, false, 0},
        // 64 KiB at 16 KiB/s would take 4 s: a second of it, then the rest at once.
        Case{"SlowDrain", slow_drain(16 * 1024, 1000), kSmall, "HTTP/1.1 201 ", "", false, true, 0.9},
        Case{"DrippedHead", dripped_head(3, 900), kSmall, "HTTP/1.1 201 ", "", false, true, 0.85},
        // This client never gives up, so the proxy ends it, with a reset.
        Case{"StopReading", fault(FaultKind::kStopReading, 0.5, 1000), kSmall, "", "", true, false, 1.0},
        Case{"LinkDown", fault(FaultKind::kLinkDown, 0, 1000), kSmall, "HTTP/1.1 201 ", "", false, true, 1.0}),
    [](const ::testing::TestParamInfo<Case>& case_info) { return std::string(case_info.param.name); });

// A slow drain reads at its rate: of a large body, the part read while it
// lasts is about rate x duration (the socket buffers of both sides hold the
// rest), so the client's send queue drains slowly, as on a slow link.
TEST(FaultProxyLink, SlowDrainReadsAtItsRate) {
  FakeService service;
  FaultProxy proxy(service.port(), [](const std::string&, int) { return slow_drain(16 * 1024, 2000); });
  const Exchange x = put_block(proxy.port(), kLarge);
  EXPECT_TRUE(x.answer.starts_with("HTTP/1.1 201 ")) << x.answer;
  EXPECT_GE(x.seconds, 1.9);
  EXPECT_LT(x.seconds, 10.0);
}

// A client that resets the stopped connection is recorded as such; one that
// only waits is not (StopReading above).
TEST(FaultProxyLink, StopReadingSeesTheUploadersReset) {
  FakeService service;
  FaultProxy proxy(service.port(), [](const std::string&, int) { return fault(FaultKind::kStopReading, 0, 1500); });
  int fd = fendrel::test::connect_loopback(proxy.port());
  ASSERT_GE(fd, 0);
  const std::string head = "PUT /box/blob?comp=block&blockid=" + std::string(88, 'A') +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x');
  ASSERT_TRUE(fendrel::test::write_all(fd, head));
  std::this_thread::sleep_for(milliseconds(300));
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
  for (int i = 0; i < 50 && !(proxy.records().size() == 1 && proxy.records()[0].reset_by_uploader); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(proxy.records().size(), 1u);
  EXPECT_TRUE(proxy.records()[0].reset_by_uploader);
}

// While the link is down, every connection waits, not only the one whose
// request took it down.
TEST(FaultProxyLink, LinkDownHoldsEveryConnection) {
  FakeService service;
  FaultProxy proxy(service.port(), [](const std::string& operation, int) {
    return operation == "block 0" ? fault(FaultKind::kLinkDown, 0, 1500) : Fault{};
  });
  std::thread first([&] { put_block(proxy.port(), 10); });
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  int fd = fendrel::test::connect_loopback(proxy.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fendrel::test::write_all(fd, "GET /box?restype=container HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char buf[256];
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  ::close(fd);
  first.join();
}

// Retry-After only where the kind says so.
TEST(FaultProxyAnswers, CarryRetryAfterOnlyWhenAsked) {
  FakeService service;
  FaultProxy proxy(service.port(), [](const std::string&, int) { return fault(FaultKind::kStatus503); });
  EXPECT_EQ(put_block(proxy.port(), 10).answer.find("Retry-After"), std::string::npos);
}

// The same seed, operation and attempt give the same fault, whatever order
// requests come in; a rate of 0 gives none.
TEST(RandomFaultPlan, IsAFunctionOfSeedOperationAndAttempt) {
  auto plan = fendrel::test::random_fault_plan(42, 0.5);
  int faults = 0;
  for (int n = 0; n < 200; ++n) {
    const std::string op = "block " + std::to_string(n);
    const Fault a = plan(op, 1);
    const Fault b = fendrel::test::random_fault_plan(42, 0.5)(op, 1);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.at, b.at);
    EXPECT_EQ(a.duration, b.duration);
    faults += a.kind != FaultKind::kNone;
    EXPECT_EQ(fendrel::test::random_fault_plan(42, 0)(op, 1).kind, FaultKind::kNone);
    // With the link kinds, the same requests get a fault, and the link
    // kinds are sized by the stall limit.
    const Fault link = fendrel::test::random_fault_plan(42, 0.5, std::chrono::seconds(10))(op, 1);
    EXPECT_EQ(link.kind == FaultKind::kNone, a.kind == FaultKind::kNone);
    EXPECT_NE(link.kind, FaultKind::kLinkDown);
    if (link.kind == FaultKind::kStopReading) {
      EXPECT_GT(link.duration, std::chrono::seconds(10));
    }
    if (link.kind == FaultKind::kDrippedHead) {
      EXPECT_LT(link.duration / link.dripped_bytes, std::chrono::seconds(10));
    }
    if (link.kind == FaultKind::kSlowDrain) {
      EXPECT_LE(link.drain_rate * 8, 300'000u);
    }
  }
  EXPECT_GT(faults, 60);
  EXPECT_LT(faults, 140);
}

}  // namespace
