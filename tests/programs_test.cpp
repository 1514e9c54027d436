// The crash and start-up programs, run as processes: their reports, their traces, their end.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
  std::string err;
  int status = 0;
  pid_t pid = 0;
};

Outcome run(const std::string& name) {
  std::string path = std::string(PROGRAMS) + "/" + name;
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  Outcome r;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(p[1], 2);
    execl(path.c_str(), path.c_str(), nullptr);
    _exit(127);
  }
  close(p[1]);
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.err.append(buf, n);
  close(p[0]);
  waitpid(r.pid, &r.status, 0);
  return r;
}

TEST(StartUp, SetsUpThreadLocalStorageFromTheImage) {
  Outcome r = run("startup_probe");
  EXPECT_EQ(r.err, "7 3 0 1 1\n");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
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
  Outcome r = run(std::string("crash_") + c.name);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.err;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT) << r.err;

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

TEST(CrashInPrint, TheInterruptedLineComesOutBeforeTheReport) {
  Outcome r = run("crash_inprint");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  std::string head =
      "7 thread " + std::to_string(r.pid) + " panic: segmentation fault at address 0x8\n#0 ";
  EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
  EXPECT_NE(r.err.find(" main+"), std::string::npos) << r.err;
}

TEST(CrashInReport, WritesOneShortLineAndEndsAtOnce) {
  Outcome r = run("crash_inreport");
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  EXPECT_EQ(r.err, "thread " + std::to_string(r.pid) + " panic while panicking: drain failed\n");
}

} // namespace
