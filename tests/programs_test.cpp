// The crash and start-up programs, run as processes: their reports, their traces, their end.
#include "process.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

proc::Outcome run(const std::string& name) { return proc::run(std::string(PROGRAMS) + "/" + name); }

TEST(StartUp, SetsUpThreadLocalStorageFromTheImage) {
  proc::Outcome r = run("startup_probe");
  EXPECT_EQ(r.err, "7 3 0 1 1\n");
  EXPECT_EQ(proc::describe(r.status), "exit 0");
}

struct Crash {
  const char* name;
  const char* head; // the report line, after "thread <pid> panic: "
  const char* first_frame;
  const char* second_frame; // checks that no frame is lost at the fault, even before a prologue
};

void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }

// Every trace line has its number and address; frames in our code also have a name.
const std::regex frame_line(R"(#\d+ 0x[0-9a-f]+( [A-Za-z_][\w:]*\+0x[0-9a-f]+)?)");

class CrashTest : public testing::TestWithParam<Crash> {};

TEST_P(CrashTest, ReportsTheFaultWithATraceAndAborts) {
  const Crash& c = GetParam();
  proc::Outcome r = run(std::string("crash_") + c.name);
  ASSERT_EQ(proc::describe(r.status), "signal SIGABRT") << r.err;

  std::string head = "thread " + std::to_string(r.pid) + " panic: ";
  ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  size_t eol = r.err.find('\n');
  ASSERT_NE(eol, std::string::npos);
  EXPECT_TRUE(std::regex_match(r.err.substr(head.size(), eol - head.size()), std::regex(c.head)))
      << r.err;

  std::vector<std::string> frames;
  for (size_t at = eol + 1, next; at < r.err.size(); at = next + 1) {
    next = r.err.find('\n', at);
    ASSERT_NE(next, std::string::npos) << "unterminated line in\n" << r.err;
    frames.push_back(r.err.substr(at, next - at));
  }
  ASSERT_FALSE(frames.empty()) << r.err;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == "..." && i + 1 == frames.size()) break;
    EXPECT_TRUE(std::regex_match(frames[i], frame_line)) << frames[i];
    EXPECT_EQ(frames[i].rfind("#" + std::to_string(i) + " ", 0), 0u) << frames[i];
  }
  EXPECT_TRUE(std::regex_search(frames[0], std::regex(c.first_frame))) << r.err;
  ASSERT_GT(frames.size(), 1u) << r.err;
  EXPECT_TRUE(std::regex_search(frames[1], std::regex(c.second_frame))) << r.err;
  // A walk that reaches the entry ends there; a deep one is cut short, and says so.
  if (frames.back() == "...")
    EXPECT_EQ(frames.size(), 65u);
  else
    EXPECT_NE(frames.back().find(" _start+"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashTest,
    testing::Values(
        Crash{"null", "segmentation fault at address 0x0", " main\\+", " rt_start\\+"},
        Crash{"recursion", "segmentation fault at address 0x7f[0-9a-f]+", " deep\\+", " deep\\+"},
        Crash{"illegal", "illegal instruction at address 0x[0-9a-f]+", " main\\+", " rt_start\\+"},
        Crash{"divide", "integer division by zero at address 0x[0-9a-f]+", " main\\+",
              " rt_start\\+"},
        Crash{"bus", "bus error at address 0x[0-9a-f]+", " main\\+", " rt_start\\+"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Overflow, TheTraceStartsAtTheIncrementInMain) {
  proc::TempDir dir;
  proc::Outcome r = proc::run(proc::patchedCopy(HELLO, dir.path, "x", 4294967295));
  ASSERT_EQ(proc::describe(r.status), "signal SIGABRT") << r.err;
  std::string head =
      "4294967295 world\nthread " + std::to_string(r.pid) + " panic: integer overflow\n";
  ASSERT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  // The report's own frames are left out: main first, then the start-up code's, and no more.
  EXPECT_TRUE(std::regex_match(r.err.substr(head.size()),
                               std::regex("#0 0x[0-9a-f]+ main\\+0x[0-9a-f]+\n"
                                          "#1 0x[0-9a-f]+ rt_start\\+0x[0-9a-f]+\n"
                                          "#2 0x[0-9a-f]+ _start\\+0x[0-9a-f]+\n")))
      << r.err;
}

TEST(CrashInPrint, TheInterruptedLineComesOutBeforeTheReport) {
  proc::Outcome r = run("crash_inprint");
  EXPECT_EQ(proc::describe(r.status), "signal SIGABRT");
  std::string head =
      "7 thread " + std::to_string(r.pid) + " panic: segmentation fault at address 0x8\n#0 ";
  EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  EXPECT_NE(r.err.find(" main+"), std::string::npos) << r.err;
}

TEST(CrashInReport, WritesOneShortLineAndEndsAtOnce) {
  proc::Outcome r = run("crash_inreport");
  EXPECT_EQ(proc::describe(r.status), "signal SIGABRT");
  EXPECT_EQ(r.err, "thread " + std::to_string(r.pid) + " panic while panicking: drain failed\n");
}

} // namespace
