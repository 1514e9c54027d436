// Fatal-error reports in a hosted process: several threads at once, and the lock they share.
#include "platform/panic.h"
#include "platform/stderr.h"

#include <gtest/gtest.h>

#include <csignal>
#include <latch>
#include <thread>

namespace {

TEST(PanicDeathTest, TwoThreadsFailingAtOnceGiveTwoWholeReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto both = [] {
    std::latch start(2);
    auto fail = [&] {
      start.arrive_and_wait();
      rt::panic("boom");
    };
    std::thread a(fail), b(fail);
    a.join();
    b.join();
  };
  // Each report is its line and then its frames; the second starts only after the first ends.
  const char* report = "thread [0-9]+ panic: boom\n(#[0-9]+ 0x[0-9a-f]+[^\n]*\n)+";
  EXPECT_EXIT(both(), testing::KilledBySignal(SIGABRT), std::string("^") + report + report + "$");
}

TEST(PanicDeathTest, TraceNamesTheCallerFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      rt::panic("here"), testing::KilledBySignal(SIGABRT),
      "^thread [0-9]+ panic: here\n#0 0x[0-9a-f]+ [^\n]*PanicDeathTest_TraceNamesTheCallerFirst");
}

} // namespace
