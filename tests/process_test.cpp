// The built program as a process: its bytes on descriptor 2, how it ends, and its system calls.
#include "process.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the built program as a child process, plainly, under strace or both, and compares its
// output bytes, its end and its system calls with literal text. Tables of cases feed the
// parameterised tests: each case becomes a proc::Options, goes through proc::run or proc::traced,
// and the parsed trace is compared line by line. normal_calls is the shared reference: the
// command-line cases expect all of it, while the descriptor cases expect its first nine entries
// and bring their own tail. Sink provides descriptor 2 for the latter and is asked for the
// received bytes after the process has ended. The last tests run copies with a changed counter, or
// read the ELF file without running it.
constexpr rlim_t MiB = 1 << 20;
constexpr rlim_t unlimited = RLIM_INFINITY;

const std::string hello = HELLO;
const std::string both_lines = "42 world\n43\n";

// The path is looked up at the first call and kept for the rest of the process, so the returned
// reference stays valid. When strace is missing, each call throws, and a test that needs it fails
// instead of being skipped.
const std::string& strace() {
  static const std::optional<std::string> path = proc::findStrace();
  if (!path) throw std::runtime_error("strace is not on PATH");
  return *path;
}

// Every run starts from the same stack limit, so that the start-up calls do not depend on the
// limits of whoever runs the tests.
proc::Options normal() {
  proc::Options o;
  // The 8 MiB here comes back as rlim_cur=8192*1024 in normal_calls, and the raised limit of 16
  // MiB as 16384*1024, so a new value here needs new text there.
  o.limits = {{RLIMIT_STACK, 8 * MiB, unlimited}};
  return o;
}

// strace's line for a writev whose one iovec holds `bytes`.
std::string writev(const std::string& bytes, const std::string& ret) {
  std::string text;
  // Only the line feed is escaped, so `bytes` must otherwise be characters that strace prints
  // unchanged, not quotes or backslashes. The length is that of the raw bytes: "42 world\n" gives
  // iov_len=9, although its escaped text is ten characters long.
  for (char c : bytes) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  return "writev(2, [{iov_base=\"" + text + "\", iov_len=" + std::to_string(bytes.size()) +
         "}], 1) = " + ret;
}

// ADDR, like TID further down, takes the place of a value that can differ from run to run. These
// strings stay above normal_calls because namespace-scope objects in one file are initialised in
// the order of their definitions, and that vector copies them.
const std::string not_a_tty =
    "ioctl(2, TIOCGWINSZ, ADDR) = -1 ENOTTY (Inappropriate ioctl for device)";
// The call does not return, so strace has no result to show and prints a question mark.
const std::string exit_0 = "exit_group(0) = ?";

// Everything after the execve of a normal run, in order.
const std::vector<std::string> normal_calls = {
    "arch_prctl(ARCH_SET_FS, ADDR) = 0",
    "prlimit64(0, RLIMIT_STACK, NULL, {rlim_cur=8192*1024, rlim_max=RLIM64_INFINITY}) = 0",
    "prlimit64(0, RLIMIT_STACK, {rlim_cur=16384*1024, rlim_max=RLIM64_INFINITY}, NULL) = 0",
    "sigaltstack({ss_sp=ADDR, ss_flags=0, ss_size=262144}, NULL) = 0",
    "rt_sigaction(SIGSEGV, {sa_handler=ADDR, sa_mask=[], "
    "sa_flags=SA_RESTORER|SA_ONSTACK|SA_RESTART|SA_RESETHAND|SA_SIGINFO, sa_restorer=ADDR}, NULL, "
    "8) = 0",
    "rt_sigaction(SIGILL, {sa_handler=ADDR, sa_mask=[], "
    "sa_flags=SA_RESTORER|SA_ONSTACK|SA_RESTART|SA_RESETHAND|SA_SIGINFO, sa_restorer=ADDR}, NULL, "
    "8) = 0",
    "rt_sigaction(SIGBUS, {sa_handler=ADDR, sa_mask=[], "
    "sa_flags=SA_RESTORER|SA_ONSTACK|SA_RESTART|SA_RESETHAND|SA_SIGINFO, sa_restorer=ADDR}, NULL, "
    "8) = 0",
    "rt_sigaction(SIGFPE, {sa_handler=ADDR, sa_mask=[], "
    "sa_flags=SA_RESTORER|SA_ONSTACK|SA_RESTART|SA_RESETHAND|SA_SIGINFO, sa_restorer=ADDR}, NULL, "
    "8) = 0",
    "gettid() = TID",
    not_a_tty,
    writev("42 world\n", "9"),
    writev("43\n", "3"),
    exit_0,
};

TEST(NormalRun, WritesTwoLinesToStandardErrorAndExitsZero) {
  proc::Outcome r = proc::run(hello, normal());
  EXPECT_EQ(r.err, both_lines);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(proc::describe(r.status), "exit 0");
}

// The whole trace is compared from the execve on, so an added, missing or reordered call fails the
// test even when the output is right.
TEST(NormalRun, MakesExactlyItsSystemCalls) {
  proc::Outcome r = proc::traced(strace(), hello, normal());
  EXPECT_EQ(r.err, both_lines);
  EXPECT_EQ(proc::describe(r.status), "exit 0");
  proc::Trace t = proc::parse(r.trace);
  // normal() sets neither arguments nor environment, so the argument vector holds just the path
  // and strace counts 0 variables.
  std::vector<std::string> want{"execve(\"" + hello + "\", [\"" + hello +
                                "\"], ADDR /* 0 vars */) = 0"};
  want.insert(want.end(), normal_calls.begin(), normal_calls.end());
  EXPECT_EQ(t.shapes(), want);
  EXPECT_EQ(t.signals, std::vector<std::string>{});
}

// Command lines and environments that the program must not look at.
struct Invocation {
  // This also becomes the last part of the test's name, so it must be unique in its table and made
  // of letters, digits and underscores.
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // When set, the program starts without even an argv[0].
  bool no_argv = false;
};

// GoogleTest finds this function by argument-dependent lookup. Without it, a failure message would
// dump the raw bytes of the structure.
void PrintTo(const Invocation& c, std::ostream* os) { *os << c.name; }

// Gives n strings that count from zero: ("arg", 3) becomes arg0, arg1, arg2, and an n of 0 gives
// an empty vector.
std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
  return v;
}

// The long argument of 120000 bytes stays under the 131072 bytes that Linux allows for a single
// string on a machine with 4 KiB pages; a longer one would make the execve itself fail.
const Invocation invocations[] = {
    {"NoArguments", {}, {}},
    {"Several", {"a", "b c", "--help", "-v", "42"}, {}},
    {"Many", numbered("arg", 5000), {}},
    {"OddBytes",
     {"", "\xff\xfe\x80", "\n", "{d} {s}", "%s%n%x", "\x1b[31m", "-", "--", "\\", "'\""},
     {}},
    {"VeryLong", {std::string(120000, 'x')}, {}},
    {"EmptyArgumentVector", {}, {}, true},
    {"ColourAndTerminalEnvironment",
     {},
     {"TERM=xterm-256color", "NO_COLOR=1", "CLICOLOR_FORCE=1", "COLUMNS=3", "LINES=1"}},
    {"LargeEnvironment", {}, numbered("VARIABLE=", 3000)},
    {"EnvironmentWithoutEquals", {}, {"", "=", "NOEQUALS", "A==B"}},
};

class InvocationTest : public testing::TestWithParam<Invocation> {};

// The trace is compared as well as the output, because a program that reacted to its arguments or
// environment might show it only in an additional system call.
TEST_P(InvocationTest, ChangesNothing) {
  const Invocation& c = GetParam();
  proc::Options o = normal();
  o.args = c.args;
  o.env = c.env;
  o.no_argv = c.no_argv;
  proc::Outcome r = proc::run(hello, o);
  EXPECT_EQ(r.err, both_lines);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(proc::describe(r.status), "exit 0");
  if (c.no_argv) return; // strace cannot start a program that way
  r = proc::traced(strace(), hello, o);
  EXPECT_EQ(r.err, both_lines);
  proc::Trace t = proc::parse(r.trace);
  // Index 0 is the execve, whose text holds the arguments and the number of variables and so
  // differs from case to case. Everything after it must match the normal run.
  EXPECT_EQ(t.shapes(1), normal_calls);
}

INSTANTIATE_TEST_SUITE_P(Args, InvocationTest, testing::ValuesIn(invocations),
                         [](const auto& i) { return std::string(i.param.name); });

// strace's form of a limit value.
std::string rlim(rlim_t v) {
  // This test comes first because RLIM_INFINITY, with all bits set, is not a multiple of 1024 and
  // would be printed as a plain number. For the limit 16 MiB - 4096 the next line gives
  // 16380*1024.
  if (v == unlimited) return "RLIM64_INFINITY";
  if (v % 1024 == 0) return std::to_string(v / 1024) + "*1024";
  return std::to_string(v);
}

struct StackCase {
  const char* name;
  // Both are set for the child and expected back, unchanged, in the program's own query.
  rlim_t soft, hard;
  std::optional<rlim_t> raised; // the new soft limit, when there is a set call
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.name; }

// The expected new soft limit is the smaller of 16 MiB and the hard limit, and there is a set call
// only if the soft limit is below that. With 4 MiB under a hard limit of 8 MiB it becomes 8 MiB;
// with 4 MiB under 4 MiB nothing is left to raise.
const StackCase stack_cases[] = {
    {"EightMiBUnderUnlimited", 8 * MiB, unlimited, 16 * MiB},
    {"UpToALowerHardLimit", 4 * MiB, 8 * MiB, 8 * MiB},
    {"JustBelowTarget", 16 * MiB - 4096, unlimited, 16 * MiB},
    {"AlreadyAtHardLimit", 4 * MiB, 4 * MiB, std::nullopt},
    {"AlreadyAtTarget", 16 * MiB, unlimited, std::nullopt},
    {"AboveTargetNeverLowered", 32 * MiB, unlimited, std::nullopt},
    {"Unlimited", unlimited, unlimited, std::nullopt},
};

class StackLimitTest : public testing::TestWithParam<StackCase> {};

TEST_P(StackLimitTest, RaisedOnlyWhenBelowTarget) {
  const StackCase& c = GetParam();
  proc::Options o;
  // The case's own limit takes the place of the fixed one from normal(), since here it is the
  // thing under test.
  o.limits = {{RLIMIT_STACK, c.soft, c.hard}};
  proc::Outcome r = proc::traced(strace(), hello, o);
  EXPECT_EQ(r.err, both_lines);
  EXPECT_EQ(proc::describe(r.status), "exit 0");
  // The query is expected in every case; the set call follows only where the case names a raised
  // value, and it must pass the hard limit on unchanged.
  std::vector<std::string> want{"prlimit64(0, RLIMIT_STACK, NULL, {rlim_cur=" + rlim(c.soft) +
                                ", rlim_max=" + rlim(c.hard) + "}) = 0"};
  if (c.raised)
    want.push_back("prlimit64(0, RLIMIT_STACK, {rlim_cur=" + rlim(*c.raised) +
                   ", rlim_max=" + rlim(c.hard) + "}, NULL) = 0");
  proc::Trace t = proc::parse(r.trace);
  // Stops the test before the next line could index past the end of a short trace.
  ASSERT_GE(t.calls.size(), 2u);
  EXPECT_EQ(t.calls[1].name, "arch_prctl");
  // The range starts after execve and arch_prctl and ends before sigaltstack. In a normal run that
  // is indices 2 and 3, the query and the set call; without a set call only the query remains.
  EXPECT_EQ(t.shapes(2, t.find("sigaltstack")), want);
}

INSTANTIATE_TEST_SUITE_P(Start, StackLimitTest, testing::ValuesIn(stack_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// What descriptor 2 of the program is.
enum class Fd2 { pipe, closed, full, file, file_at_end, broken_pipe, terminal };

// Descriptor 2 for one run, and what reached its far end.
class Sink {
public:
  // Sets fd_ to what the child is to get as descriptor 2, or throws. For `pipe` and `closed` it is
  // a marker that proc understands, not a descriptor opened here.
  explicit Sink(Fd2 kind) : kind_(kind) {
    switch (kind) {
    case Fd2::pipe:
      fd_ = proc::capture;
      break;
    case Fd2::closed:
      fd_ = proc::closed;
      break;
    case Fd2::full:
      // Each write to this device fails with ENOSPC, and as it is no terminal the size query still
      // gives ENOTTY.
      fd_ = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case Fd2::file:
    case Fd2::file_at_end:
      // The directory is made only for the file cases and kept as a member, because received()
      // reads the file after the process has ended.
      path_ = (dir_.emplace().path / "stderr").string();
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Writing through the descriptor that the child will get moves its position to 7, so the
      // child's first byte lands after this text. A failed write is turned into -1, which the
      // check below the switch reports.
      if (kind == Fd2::file_at_end && write(fd_, "before\n", 7) != 7) close(fd_), fd_ = -1;
      break;
    case Fd2::broken_pipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      // With its only read end closed, a write to the pipe raises SIGPIPE, or fails with EPIPE
      // where that signal is ignored.
      close(p[0]);
      fd_ = p[1];
      break;
    }
    case Fd2::terminal:
      openTerminal();
      break;
    }
    // `pipe` is exempt because its value is the marker proc::capture and not the result of an
    // open.
    if (fd_ == -1 && kind != Fd2::pipe) throw std::runtime_error("cannot set up descriptor 2");
  }
  // A copy would close the same descriptors a second time.
  Sink(const Sink&) = delete;
  ~Sink() {
    if (fd_ >= 0) close(fd_);
    if (master_ >= 0) close(master_);
  }

  int fd() const { return fd_; }

  // Call this after the process has ended, and once per Sink: the terminal case closes the slave
  // and uses up what the master holds.
  std::string received(const proc::Outcome& r) {
    switch (kind_) {
    case Fd2::pipe:
    case Fd2::closed:
      return r.err;
    case Fd2::file:
    case Fd2::file_at_end:
      return proc::readFile(path_);
    case Fd2::terminal:
      return readTerminal();
    default:
      return ""; // nothing can have arrived anywhere
    }
  }

private:
  // The master has to be granted and unlocked before its slave can be opened. O_NOCTTY keeps
  // either from becoming the controlling terminal of the test process.
  void openTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    fd_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    t.c_oflag &= ~OPOST; // no "\n" to "\r\n": the bytes arrive as written
    // These 24 rows and 80 columns are what the "Terminal" case expects in the answer to the
    // query.
    winsize ws{24, 80, 0, 0};
    if (tcsetattr(fd_, TCSANOW, &t) != 0 || ioctl(fd_, TIOCSWINSZ, &ws) != 0) close(fd_), fd_ = -1;
  }

  // Once the last slave is closed, the master hands out what is left and then fails with EIO.
  std::string readTerminal() {
    // While the test itself holds the slave open, the loop would block after the last byte instead
    // of ending. The -1 keeps the destructor from closing the number again.
    close(fd_), fd_ = -1;
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
      if (n > 0) got.append(buf, n);
    return got;
  }

  Fd2 kind_;
  int fd_ = -1, master_ = -1;
  std::optional<proc::TempDir> dir_;
  std::string path_;
};

// The defaults describe a run that ignores no signal, delivers no bytes and exits with 0, so a
// table entry names only what differs.
struct Fd2Case {
  const char* name;
  Fd2 fd2;
  // An ignored signal stays ignored across an execve, so the program starts with it in that state.
  std::vector<int> ignored = {};
  std::vector<proc::Limit> limits = {};
  std::vector<std::string> inject = {}; // strace flags; a case with some runs only under strace
  std::string bytes = "";               // what reaches the far end of descriptor 2
  std::string status = "exit 0";
  std::vector<std::string> calls = {}; // from the terminal query to the end
  std::string end = "";                // strace's last word on a process killed by a signal
};

void PrintTo(const Fd2Case& c, std::ostream* os) { *os << c.name; }

const std::string ebadf = "-1 EBADF (Bad file descriptor)";
const std::string epipe = "-1 EPIPE (Broken pipe)";
const std::string efbig = "-1 EFBIG (File too large)";
const std::string enospc = "-1 ENOSPC (No space left on device)";
// strace marks a result that it made up itself, so this text matches an injected failure and not a
// real one.
const std::string eintr = "-1 EINTR (Interrupted system call) (INJECTED)";

// The cases share one pattern: a short write is continued with the rest, EINTR repeats the same
// call, and any other error gives up the line but not the next one. With a file limit of 5 bytes,
// the first write takes "42 wo", the remaining "rld\n" fails with EFBIG, and "43\n" is still tried
// and fails too.
const Fd2Case fd2_cases[] = {
    {.name = "Pipe",
     .fd2 = Fd2::pipe,
     .bytes = both_lines,
     .calls = {not_a_tty, writev("42 world\n", "9"), writev("43\n", "3"), exit_0}},
    {.name = "Closed",
     .fd2 = Fd2::closed,
     .calls = {"ioctl(2, TIOCGWINSZ, ADDR) = " + ebadf, writev("42 world\n", ebadf),
               writev("43\n", ebadf), exit_0}},
    {.name = "DeviceFull",
     .fd2 = Fd2::full,
     .calls = {not_a_tty, writev("42 world\n", enospc), writev("43\n", enospc), exit_0}},
    {.name = "RegularFile",
     .fd2 = Fd2::file,
     .bytes = both_lines,
     .calls = {not_a_tty, writev("42 world\n", "9"), writev("43\n", "3"), exit_0}},
    // Writes go to the descriptor's position: nothing before it is overwritten.
    {.name = "RegularFileWithContent",
     .fd2 = Fd2::file_at_end,
     .bytes = "before\n" + both_lines,
     .calls = {not_a_tty, writev("42 world\n", "9"), writev("43\n", "3"), exit_0}},
    {.name = "PipeWithoutReaderKillsBySigpipe",
     .fd2 = Fd2::broken_pipe,
     .status = "signal SIGPIPE",
     .calls = {not_a_tty, writev("42 world\n", epipe)},
     .end = "killed by SIGPIPE"},
    {.name = "PipeWithoutReaderSigpipeIgnored",
     .fd2 = Fd2::broken_pipe,
     .ignored = {SIGPIPE},
     .calls = {not_a_tty, writev("42 world\n", epipe), writev("43\n", epipe), exit_0}},
    {.name = "Terminal",
     .fd2 = Fd2::terminal,
     .bytes = both_lines,
     .calls = {"ioctl(2, TIOCGWINSZ, {ws_row=24, ws_col=80, ws_xpixel=0, ws_ypixel=0}) = 0",
               writev("42 world\n", "9"), writev("43\n", "3"), exit_0}},
    // An injected return value stands in for the call: the first four bytes never went out.
    {.name = "InjectedShortWrite",
     .fd2 = Fd2::pipe,
     .inject = {"-e", "inject=writev:retval=4:when=1"},
     .bytes = "orld\n43\n",
     .calls = {not_a_tty, writev("42 world\n", "4 (INJECTED)"), writev("orld\n", "5"),
               writev("43\n", "3"), exit_0}},
    {.name = "FileSizeLimitCutsTheLine",
     .fd2 = Fd2::file,
     .ignored = {SIGXFSZ},
     .limits = {{RLIMIT_FSIZE, 5, 5}},
     .bytes = "42 wo",
     .calls = {not_a_tty, writev("42 world\n", "5"), writev("rld\n", efbig), writev("43\n", efbig),
               exit_0}},
    {.name = "InterruptedWriteIsRepeated",
     .fd2 = Fd2::pipe,
     .inject = {"-e", "inject=writev:error=EINTR:when=1"},
     .bytes = both_lines,
     .calls = {not_a_tty, writev("42 world\n", eintr), writev("42 world\n", "9"),
               writev("43\n", "3"), exit_0}},
    {.name = "InterruptedTerminalQueryIsRepeated",
     .fd2 = Fd2::pipe,
     .inject = {"-e", "inject=ioctl:error=EINTR:when=1"},
     .bytes = both_lines,
     .calls = {"ioctl(2, TIOCGWINSZ, ADDR) = " + eintr, not_a_tty, writev("42 world\n", "9"),
               writev("43\n", "3"), exit_0}},
    {.name = "FailedFirstLineIsDropped",
     .fd2 = Fd2::pipe,
     .inject = {"-e", "inject=writev:error=EIO:when=1"},
     .bytes = "43\n",
     .calls = {not_a_tty, writev("42 world\n", "-1 EIO (Input/output error) (INJECTED)"),
               writev("43\n", "3"), exit_0}},
};

class Fd2Test : public testing::TestWithParam<Fd2Case> {};

TEST_P(Fd2Test, WritesEachLineInItsOwnCallsAndDropsFailures) {
  const Fd2Case& c = GetParam();
  for (bool under_strace : {false, true}) {
    // Only strace can inject a result; a plain run of such a case would behave normally and miss
    // the expected bytes.
    if (!under_strace && !c.inject.empty()) continue;
    SCOPED_TRACE(under_strace ? "under strace" : "without strace");
    // A new Sink for each run keeps the first run's bytes out of what the second one is compared
    // with.
    Sink sink(c.fd2);
    proc::Options o = normal();
    o.err = sink.fd();
    o.ignored = c.ignored;
    // The case's limits are added to the stack limit from normal(), which must stay for the
    // start-up calls to match.
    o.limits.insert(o.limits.end(), c.limits.begin(), c.limits.end());
    proc::Outcome r =
        under_strace ? proc::traced(strace(), hello, o, c.inject) : proc::run(hello, o);
    EXPECT_EQ(proc::describe(r.status), c.status);
    EXPECT_EQ(sink.received(r), c.bytes);
    EXPECT_EQ(r.out, "");
    if (!under_strace) continue;
    proc::Trace t = proc::parse(r.trace);
    // The first ioctl splits the trace: the start-up calls lie before it, the case's own calls
    // from it onwards. The nine start-up entries are arch_prctl, two prlimit64, sigaltstack, four
    // rt_sigaction and gettid. An interrupted query is itself the first ioctl, so its repetition
    // falls into the second part.
    size_t query = t.find("ioctl");
    // The start-up part is the same whatever descriptor 2 is.
    EXPECT_EQ(t.shapes(1, query),
              std::vector<std::string>(normal_calls.begin(), normal_calls.begin() + 9));
    EXPECT_EQ(t.shapes(query), c.calls);
    EXPECT_EQ(t.end, c.end);
  }
}

INSTANTIATE_TEST_SUITE_P(Stderr, Fd2Test, testing::ValuesIn(fd2_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// Copies of the program with another starting value of the counter.
class PatchedCounter : public testing::Test {
protected:
  std::string copy(uint32_t value) { return proc::patchedCopy(hello, dir.path, "x", value); }
  proc::TempDir dir;
};

TEST_F(PatchedCounter, PrintsTheValueAndItsSuccessor) {
  // 9 and 99999 gain a digit in the second line, and 4294967294 is the largest value whose
  // successor still fits into 32 bits.
  const struct {
    uint32_t value;
    const char* err;
  } cases[] = {
      {42, "42 world\n43\n"}, // the copy itself changes nothing
      {0, "0 world\n1\n"},
      {9, "9 world\n10\n"},
      {99999, "99999 world\n100000\n"},
      {4294967294, "4294967294 world\n4294967295\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    proc::Outcome r = proc::run(copy(c.value), normal());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(proc::describe(r.status), "exit 0");
  }
}

// The counter starts at the largest 32-bit value, so the first line still comes out and the
// increment after it ends in the report.
TEST_F(PatchedCounter, OverflowReportsAndAborts) {
  proc::Outcome r = proc::run(copy(4294967295), normal());
  EXPECT_EQ(proc::describe(r.status), "signal SIGABRT");
  EXPECT_EQ(r.out, "");
  std::vector<std::string> lines;
  std::stringstream s(r.err);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  // The indexing below and the call of back() need this output to exist, so the test ends here if
  // it does not.
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "4294967295 world");
  // In the main thread the thread id equals the process id, which is why r.pid can be used.
  EXPECT_EQ(lines[1], "thread " + std::to_string(r.pid) + " panic: integer overflow");
  // Neither a wrapped nor a widened counter is ever printed.
  for (const std::string& l : lines) {
    EXPECT_NE(l, "0");
    EXPECT_NE(l, "4294967296");
  }
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(Executable, IsStaticWithNothingRunBeforeOrAfterMain) {
  proc::Elf elf(proc::readFile(hello));
  EXPECT_EQ(elf.header().e_type, ET_EXEC);
  std::string loaded; // every byte that the loader maps from the file
  for (const Elf64_Phdr& p : elf.segments()) {
    SCOPED_TRACE(p.p_type);
    EXPECT_NE(p.p_type, PT_INTERP);
    EXPECT_NE(p.p_type, PT_DYNAMIC);
    if (p.p_type != PT_LOAD) continue;
    // Only both flags together are refused; a segment that is just writable or just executable
    // passes.
    EXPECT_NE(p.p_flags & (PF_W | PF_X), PF_W | PF_X) << "a writable and executable segment";
    // Checked before the copy, because substr throws when the offset is past the end and silently
    // shortens a length that runs over it.
    ASSERT_LE(p.p_offset + p.p_filesz, elf.bytes.size());
    loaded += elf.bytes.substr(p.p_offset, p.p_filesz) + '\xff'; // no match across segments
  }
  for (const Elf64_Shdr& s : elf.sections()) {
    std::string name = elf.sectionName(s);
    // Names and types are both checked: .init or .ctors can have an ordinary section type, while
    // an array section could carry another name.
    for (const char* banned : {".init_array", ".preinit_array", ".fini_array", ".ctors", ".dtors",
                               ".init", ".fini", ".interp", ".dynamic"})
      EXPECT_NE(name, banned);
    EXPECT_NE(s.sh_type, SHT_INIT_ARRAY) << name;
    EXPECT_NE(s.sh_type, SHT_PREINIT_ARRAY) << name;
    EXPECT_NE(s.sh_type, SHT_FINI_ARRAY) << name;
  }
  // The greeting is stored once, with its one zero byte.
  size_t at = loaded.find("world");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(loaded.find("world", at + 1), std::string::npos);
  // The explicit length of 6 is needed, since a string built from the literal alone would stop
  // before the zero byte.
  EXPECT_EQ(loaded.substr(at, 6), std::string("world\0", 6));
}

} // namespace
