// The cancellation signal shared by the requests of one upload.
#include "http/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fendrel::http {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, WaitEndsEarlyWhenRaised) {
  CancellationSignal signal;
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    signal.raise();
  });
  const auto start = std::chrono::steady_clock::now();
  // The raise comes after about 50 ms, so true well before 10 s shows the raise ended the wait;
  // the 2 s bound leaves slack for a busy machine.
  EXPECT_TRUE(signal.wait_for(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  raiser.join();
  EXPECT_TRUE(signal.raised());
}

TEST(Cancellation, WaitRunsOutWhenNotRaised) {
  CancellationSignal signal;
  EXPECT_FALSE(signal.wait_for(20ms));
  EXPECT_FALSE(signal.raised());
}

TEST(Cancellation, HugeWaitDoesNotOverflow) {
  CancellationSignal signal;
  signal.raise();
  // A deadline computed as now plus this maximum would overflow a signed 64-bit nanosecond count.
  // The signal is raised beforehand, so a correct wait returns at once.
  EXPECT_TRUE(signal.wait_for(std::chrono::nanoseconds::max()));
}

TEST(Cancellation, CallbacksRunOnceAndNotAfterUnsubscribe) {
  CancellationSignal signal;
  int first = 0, second = 0, late = 0;
  signal.subscribe([&] { ++first; });
  auto id = signal.subscribe([&] { ++second; });
  signal.unsubscribe(id);
  signal.raise();
  // The second raise must not run the callback again: first stays at 1.
  signal.raise();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  signal.subscribe([&] { ++late; });  // already raised: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Cancellation, UnsubscribeWaitsForARunningCallback) {
  // Once unsubscribe returns, the callback is over, so what it touches may go.
  CancellationSignal signal;
  std::atomic<bool> inside{false}, finished{false};
  auto id = signal.subscribe([&] {
    inside = true;
    // Holds the callback open long enough that an unsubscribe returning early would find finished
    // still false.
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread raiser([&] { signal.raise(); });
  while (!inside) std::this_thread::yield();
  // Called only once inside is set; earlier, it could remove the callback before it ran, leaving
  // finished false.
  signal.unsubscribe(id);
  EXPECT_TRUE(finished);
  raiser.join();
}

TEST(Cancellation, ErrorText) { EXPECT_EQ(CancellationSignal::cancelled_error().text(), "context canceled"); }

}  // namespace
}  // namespace fendrel::http
