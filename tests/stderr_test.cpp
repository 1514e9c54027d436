// The process-wide standard-error state, its lock, print, and the writer that empties into a
// descriptor. fd 2 is gtest's own stderr, so every test that writes there points it at a pipe.
#include "platform/stderr.h"

#include "platform/panic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <latch>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Checks the process-wide standard-error writer from three sides: print and the lock inside this
// process, first use and fatal misuse in child processes, and the descriptor writer by itself. The
// Stderr fixture points fd 2 at a new pipe for each test and puts it back afterwards; take()
// collects what has arrived, and expectAtRest() checks that lock and writer are idle again. That
// state is global, so each lockStderr must be matched by an unlockStderr before the next test. The
// FileWriter tests leave the global writer alone: they build a local one with fileWriter(), fill
// its buffer with hold() where needed, and call drain, write, flush or sendFile directly.
const char name[] = "world";
const char long_greeting[] = "a greeting long enough that it can never fit into the sixty-four "
                             "bytes that print lends to the writer";
// sizeof counts the closing zero as well, so this guarantees at least 64 characters of text; with
// a number and a space in front, the line cannot fit into 64 bytes.
static_assert(sizeof long_greeting > 64);

// Asks the kernel at each call and keeps nothing, so it can check the id that rt::threadId()
// keeps, even after a fork.
pid_t gettid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whatever the pipe holds right now, without waiting for more.
std::string available(int fd) {
  int n = 0;
  // Returns early on an empty pipe, because a read would block for as long as the write end is
  // open.
  if (ioctl(fd, FIONREAD, &n) != 0 || n == 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  ssize_t got = read(fd, s.data(), s.size());
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

// Ends when the last write end is closed, so the caller has to see to that or this never returns.
// An interrupted read is repeated; another error ends the loop with what was collected so far.
std::string readToEnd(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// pread leaves the descriptor's position alone, so a writer that shares the descriptor is not
// disturbed. At most 4096 bytes are returned.
std::string fileContents(int fd) {
  std::string s(4096, '\0');
  ssize_t n = pread(fd, s.data(), s.size(), 0);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

// The name is removed at once, so the file lives only as long as its descriptor and closing it is
// the whole clean-up. The result is -1 on failure.
int tempFile() {
  char path[] = "/tmp/stderr_test.XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) unlink(path);
  return fd;
}

// The old handling comes back at the end of the scope, also when a failed ASSERT leaves the test
// early. It applies to the whole process, not just to the calling thread.
struct IgnoreSignal {
  explicit IgnoreSignal(int sig) : sig(sig) { old = signal(sig, SIG_IGN); }
  ~IgnoreSignal() { signal(sig, old); }
  int sig;
  sighandler_t old;
};

// The writer borrows the array and takes its length from the type, so the array must outlive it.
// Passing nullptr for `io` gives an unbound writer.
template <size_t N>
rt::FileWriter fileWriter(int fd, char (&buffer)[N], rt::Io* io = &rt::io) {
  return {io, fd, rt::WriteMode::streaming, 0, {&rt::file_vtable, {buffer, N}, 0}};
}

// Places bytes in the buffer as if they had been written but not yet flushed, replacing what was
// there and never reaching the descriptor. If the bytes do not fit, the ASSERT leaves only this
// helper and the calling test goes on.
void hold(rt::FileWriter& f, const std::string& bytes) {
  ASSERT_LE(bytes.size(), f.interface.buffer.len);
  std::copy(bytes.begin(), bytes.end(), f.interface.buffer.ptr);
  f.interface.end = bytes.size();
}

std::string held(const rt::FileWriter& f) {
  return std::string(f.interface.buffer.ptr, f.interface.end);
}

// Describes the state between two holds: no owner, a count of zero, and a writer without buffer,
// bytes or error. The buffer must be gone because it belongs to the caller and may be a local
// array. At least one lock must have been taken before in this process, since the first one binds
// `io` and sets the initialised flag.
void expectAtRest() {
  EXPECT_EQ(__atomic_load_n(&rt::stderr_mutex_locker, __ATOMIC_RELAXED), rt::no_holder);
  EXPECT_EQ(rt::stderr_mutex_lock_count, 0u);
  EXPECT_EQ(__atomic_load_n(&rt::stderr_mutex.state, __ATOMIC_RELAXED), rt::Mutex::unlocked);
  EXPECT_EQ(rt::stderr_writer.interface.buffer.len, 0u);
  EXPECT_EQ(rt::stderr_writer.interface.end, 0u);
  EXPECT_EQ(rt::stderr_writer.err, 0);
  EXPECT_EQ(rt::stderr_writer.fd, 2);
  EXPECT_TRUE(rt::stderr_writer_initialized);
  EXPECT_EQ(rt::stderr_writer.io, &rt::io);
}

class Stderr : public testing::Test {
protected:
  // The real standard error has to be saved before redirect() replaces fd 2; if that fails, the
  // ASSERT stops the set-up before anything is lost.
  void SetUp() override {
    saved_ = dup(2);
    ASSERT_GE(saved_, 0);
    redirect();
  }

  // Leftover holds are released while fd 2 is still the pipe, so bytes they have buffered do not
  // reach the real standard error. The comparison with the own thread id avoids releasing a lock
  // that another thread holds.
  void TearDown() override {
    // A failed assertion inside a hold must not leave the lock held for the tests after it.
    while (rt::stderr_mutex_lock_count > 0 && rt::stderr_mutex_locker == rt::threadId())
      rt::unlockStderr();
    restore();
    if (reader_ >= 0) close(reader_);
    close(saved_);
  }

  // fd 2 becomes the only write end of a fresh pipe, so restoring it ends the pipe.
  void redirect() {
    // There is no reader at the first call, nor after a test has closed it and set the member to
    // -1.
    if (reader_ >= 0) close(reader_);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    // dup2 also closes the previous fd 2, and the new one does not inherit the close-on-exec flag.
    ASSERT_EQ(dup2(p[1], 2), 2);
    close(p[1]);
    reader_ = p[0];
  }

  void restore() { dup2(saved_, 2); }

  std::string take() { return available(reader_); }

  int reader_ = -1;
  int saved_ = -1;
};

// The short lines fit into the buffer that print lends and go out at the release; the last one
// outgrows it and needs writes on the way. In each case all bytes must be in the pipe when print
// returns, and nothing may stay behind in the shared state.
TEST_F(Stderr, PrintWritesTheWholeLineBeforeReturning) {
  const std::string longest = "4294967295 world\n";
  const std::string outgrown = "7 " + std::string(long_greeting) + "\n";

  rt::print<"{d} {s}\n">(42u, rt::text<name>);
  EXPECT_EQ(take(), "42 world\n");
  expectAtRest();
  rt::print<"{d}\n">(43u);
  EXPECT_EQ(take(), "43\n");
  expectAtRest();
  rt::print<"{d} {s}\n">(4294967295u, rt::text<name>);
  EXPECT_EQ(take(), longest);
  expectAtRest();
  rt::print<"{d} {s}\n">(7u, rt::text<long_greeting>);
  EXPECT_EQ(take(), outgrown);
  expectAtRest();
}

TEST_F(Stderr, LockIsRecursiveForItsHolder) {
  char outer[64], inner[64];
  rt::LockedStderr l = rt::lockStderr({outer, sizeof outer});
  EXPECT_EQ(&l.file_writer, &rt::stderr_writer);
  EXPECT_EQ(l.terminal_mode, rt::stderr_mode);
  EXPECT_EQ(rt::stderr_mutex_locker, static_cast<uint32_t>(gettid()));
  EXPECT_EQ(rt::stderr_mutex_lock_count, 1u);
  EXPECT_EQ(rt::stderr_mutex.state, rt::Mutex::locked_once);
  EXPECT_TRUE(rt::stderr_writer_initialized);
  EXPECT_EQ(rt::stderr_writer.interface.buffer.ptr, outer);
  EXPECT_EQ(rt::stderr_writer.interface.buffer.len, sizeof outer);

  (void)rt::lockStderr({inner, sizeof inner});
  // A nested lock by the holder only raises the count. The mutex stays at locked_once, because
  // locking it again would make the thread wait for itself.
  EXPECT_EQ(rt::stderr_mutex_lock_count, 2u);
  EXPECT_EQ(rt::stderr_mutex.state, rt::Mutex::locked_once);
  // The newest hold's buffer replaces the outer one in the shared writer.
  EXPECT_EQ(rt::stderr_writer.interface.buffer.ptr, inner);

  rt::unlockStderr();
  EXPECT_EQ(rt::stderr_mutex_lock_count, 1u);
  EXPECT_EQ(rt::stderr_mutex_locker, static_cast<uint32_t>(gettid()));
  EXPECT_EQ(rt::stderr_mutex.state, rt::Mutex::locked_once) << "released at a nested unlock";

  rt::unlockStderr();
  expectAtRest();
}

TEST_F(Stderr, NestedHoldPutsTheOuterBytesFirstAndLeavesItUnbuffered) {
  char outer[64], inner[64];
  rt::Writer& w = rt::lockStderr({outer, sizeof outer}).file_writer.interface;
  ASSERT_TRUE(w.writeAll(rt::piece("interrupted ")).ok());
  // The bytes are still only in `outer`; nothing goes out before a flush.
  EXPECT_EQ(take(), "");

  // `n` and `w` refer to the same shared writer. Taking the nested hold first sends out what the
  // outer one had buffered, since the buffer is about to be exchanged.
  rt::Writer& n = rt::lockStderr({inner, sizeof inner}).file_writer.interface;
  EXPECT_EQ(take(), "interrupted ");
  ASSERT_TRUE(n.print<"report {d}\n">(1u).ok());
  EXPECT_EQ(take(), "");
  rt::unlockStderr();
  EXPECT_EQ(take(), "report 1\n");

  EXPECT_EQ(rt::stderr_mutex_lock_count, 1u);
  // The nested release does not bring `outer` back, so the outer holder goes on without a buffer.
  EXPECT_EQ(w.buffer.len, 0u);
  EXPECT_EQ(w.end, 0u);
  // With no buffer left every piece is its own write.
  ASSERT_TRUE(w.writeAll(rt::piece("line")).ok());
  EXPECT_EQ(take(), "line");
  ASSERT_TRUE(w.writeAll(rt::piece(" goes on\n")).ok());
  EXPECT_EQ(take(), " goes on\n");
  rt::unlockStderr();
  EXPECT_EQ(take(), "");
  expectAtRest();
}

TEST_F(Stderr, PrintWaitsForAnotherThreadsHold) {
  char buffer[64];
  rt::Writer& w = rt::lockStderr({buffer, sizeof buffer}).file_writer.interface;
  ASSERT_TRUE(w.writeAll(rt::piece("held\n")).ok());

  std::atomic<bool> printed = false;
  std::thread other([&] {
    rt::print<"{d}\n">(7u);
    printed = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The waiting thread itself sets this state, so seeing it proves that print has reached the
  // lock, which a fixed sleep could not. The deadline turns a missing wait into a failure instead
  // of a hang.
  while (__atomic_load_n(&rt::stderr_mutex.state, __ATOMIC_RELAXED) != rt::Mutex::contended &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(__atomic_load_n(&rt::stderr_mutex.state, __ATOMIC_RELAXED), rt::Mutex::contended);
  EXPECT_FALSE(printed);
  EXPECT_EQ(take(), "");

  // The release flushes "held\n" before the other thread can enter, which fixes the order of the
  // two lines checked below.
  rt::unlockStderr();
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!printed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!printed) {
    other.detach(); // asleep for good: a hang here would say less than this failure
    FAIL() << "the waiting thread was not woken";
  }
  other.join();
  EXPECT_EQ(take(), "held\n7\n");
  expectAtRest();
}

TEST_F(Stderr, LinesOfManyThreadsNeverInterleave) {
  constexpr unsigned threads = 8, lines = 2000;
  std::string out;
  // The pipe must be emptied while the threads write: 16000 lines are far more than it holds, and
  // the writers would block for good if reading began only after the joins.
  std::thread reader([&] { out = readToEnd(reader_); });
  std::latch start(threads);
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      // All threads start printing together, so that they really compete for the lock.
      start.arrive_and_wait();
      // The long lines take more than one write each: only the lock keeps them whole.
      for (unsigned i = 0; i < lines; ++i)
        if (t % 2)
          rt::print<"{d} {s}\n">(t * 100000 + i, rt::text<long_greeting>);
        else
          rt::print<"{d} {s}\n">(t * 100000 + i, rt::text<name>);
    });
  for (std::thread& t : writers) t.join();
  // Closes the pipe's last write end, which lets readToEnd return. It has to come after the
  // writers are joined and before the reader is.
  restore();
  reader.join();

  std::vector<unsigned> next(threads, 0);
  std::istringstream in(out);
  size_t count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    unsigned n = static_cast<unsigned>(std::stoul(line.substr(0, space)));
    unsigned t = n / 100000;
    ASSERT_LT(t, threads) << line;
    // Odd threads print the long text and even ones the short, so a line mixed from two threads
    // does not match.
    EXPECT_EQ(line.substr(space + 1), t % 2 ? long_greeting : name) << line;
    EXPECT_EQ(n % 100000, next[t]++) << "a thread's lines out of order: " << line;
  }
  // The order check alone would not notice lines missing at the end of a thread's output; the
  // total does.
  EXPECT_EQ(count, size_t{threads} * lines);
  EXPECT_EQ(out.back(), '\n');
  expectAtRest();
}

TEST_F(Stderr, NestedHoldDropsWhatItsFlushCouldNotPassOn) {
  // A full non-blocking pipe fails the nested hold's flush; once it has room again, the nested
  // holder's next write must carry its own bytes only, never the new buffer's stale ones.
  ASSERT_EQ(fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK), 0);
  std::string filler(4096, 'f');
  size_t filled = 0;
  // The descriptor no longer blocks, so the loop ends with a failed write once the pipe is full,
  // and `filled` holds the exact number of bytes in it.
  for (ssize_t n; (n = write(2, filler.data(), filler.size())) > 0;) filled += n;
  char outer[64], inner[64];
  // A recognisable filling: if stale bytes of the new buffer were ever sent, they would show up as
  // X.
  std::memset(inner, 'X', sizeof inner);
  rt::Writer& w = rt::lockStderr({outer, sizeof outer}).file_writer.interface;
  ASSERT_TRUE(w.writeAll(rt::piece("interrupted ")).ok());
  rt::Writer& n = rt::lockStderr({inner, sizeof inner}).file_writer.interface;
  // The failed flush is recorded, and the outer bytes are dropped rather than carried over into
  // the new buffer.
  EXPECT_EQ(rt::stderr_writer.err, EAGAIN);
  EXPECT_EQ(n.end, 0u);
  // Only the filler comes out, so nothing of "interrupted " reached the pipe. Reading it also
  // makes the room for the next write.
  EXPECT_EQ(take().size(), filled);

  const std::string report(70, 'r'); // more than the buffer holds: it goes straight out
  // The recorded EAGAIN does not stop this write, which must carry the 70 bytes and nothing else.
  ASSERT_TRUE(n.writeAll({report.data(), report.size()}).ok());
  EXPECT_EQ(take(), report);
  rt::unlockStderr();
  rt::unlockStderr();
  expectAtRest();
}

TEST_F(Stderr, WriteFailureIsDropped) {
  IgnoreSignal no_sigpipe(SIGPIPE);
  // Without a reader, writes to fd 2 fail with EPIPE; the guard above keeps SIGPIPE from ending
  // the test process.
  close(reader_);
  // Keeps redirect() and TearDown() from closing the same number again.
  reader_ = -1;
  rt::print<"{d} {s}\n">(42u, rt::text<name>);
  expectAtRest();
  // This one fails while it is being formatted, not at the release.
  rt::print<"{d} {s}\n">(42u, rt::text<long_greeting>);
  expectAtRest();

  redirect();
  // A working pipe and a new print show that the earlier failures left nothing behind that blocks
  // later output.
  rt::print<"{d}\n">(43u);
  EXPECT_EQ(take(), "43\n");
  expectAtRest();
}

TEST_F(Stderr, ReleaseWithARecordedFailureDropsTheBuffer) {
  char buffer[64];
  rt::Writer& w = rt::lockStderr({buffer, sizeof buffer}).file_writer.interface;
  ASSERT_TRUE(w.writeAll(rt::piece("dropped\n")).ok());
  // The error is set by hand while the pipe still works, so an empty pipe after the release means
  // that the release itself skipped the flush.
  rt::stderr_writer.err = EIO;
  rt::unlockStderr();
  EXPECT_EQ(take(), "");
  expectAtRest();

  rt::print<"{d}\n">(43u);
  EXPECT_EQ(take(), "43\n");
}

// In a fresh process: the state as it is before any lock, and what the first lock finds.
[[noreturn]] void firstLock(bool terminal) {
  // Every failed check adds its text, so one run names all of them. The exit code is 0 when all
  // hold, 1 when a check failed and 2 when the descriptors could not be set up.
  std::string failures;
  auto check = [&](bool ok, const char* what) {
    if (!ok) failures = failures + what + "\n";
  };
  check(!rt::stderr_writer_initialized, "set up before the first lock");
  check(rt::stderr_writer.io == nullptr, "bound before the first lock");
  check(rt::stderr_mode == rt::TerminalMode::no_color, "mode before the first lock");
  check(rt::stderr_mutex_locker == rt::no_holder && rt::stderr_mutex_lock_count == 0 &&
            rt::stderr_mutex.state == rt::Mutex::unlocked,
        "lock not at rest at the start");
  check(rt::stderr_writer.fd == 2 && rt::stderr_writer.err == 0 &&
            rt::stderr_writer.mode == rt::WriteMode::streaming &&
            rt::stderr_writer.interface.buffer.len == 0 && rt::stderr_writer.interface.end == 0,
        "writer not at rest at the start");

  int reader, writer;
  if (terminal) {
    reader = posix_openpt(O_RDWR | O_NOCTTY);
    if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0) _exit(2);
    writer = open(ptsname(reader), O_RDWR | O_NOCTTY);
    termios t;
    if (writer < 0 || tcgetattr(writer, &t) != 0) _exit(2);
    cfmakeraw(&t); // so that the line feed arrives as it was written
    if (tcsetattr(writer, TCSANOW, &t) != 0) _exit(2);
  } else {
    int p[2];
    if (pipe(p) != 0) _exit(2);
    reader = p[0], writer = p[1];
  }
  // fd 2 is exchanged for just this one print and then put back, so that the list of failures
  // reaches the parent and not the pipe under test.
  int saved = dup(2);
  dup2(writer, 2);
  rt::print<"{d} {s}\n">(42u, rt::text<name>);
  dup2(saved, 2);

  check(rt::stderr_writer_initialized, "not set up by the first lock");
  check(rt::stderr_writer.io == &rt::io, "not bound by the first lock");
  check(rt::stderr_mode == (terminal ? rt::TerminalMode::escape_codes : rt::TerminalMode::no_color),
        "wrong terminal mode");
  pollfd p{reader, POLLIN, 0};
  std::string out;
  // Nine is the length of "42 world\n". The poll gives up after five seconds without data, so
  // missing output ends in a failed check instead of a blocked read.
  while (out.size() < 9 && poll(&p, 1, 5000) == 1) {
    char buf[64];
    ssize_t n = read(reader, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  check(out == "42 world\n", "the line's bytes differ");
  if (!failures.empty()) (void)!write(2, failures.data(), failures.size());
  // Leaves at once, without running exit handlers or static destructors in the child.
  _exit(failures.empty() ? 0 : 1);
}

TEST(StderrSetUpDeathTest, FirstLockFindsWhetherFd2IsATerminal) {
  // This style starts the test binary anew for the child, so its globals are untouched. A plain
  // fork would inherit a writer that earlier tests may already have set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstLock(false), testing::ExitedWithCode(0), "") << "fd 2 a pipe";
  EXPECT_EXIT(firstLock(true), testing::ExitedWithCode(0), "") << "fd 2 a pseudo-terminal";
}

TEST(StderrLockDeathTest, InconsistentUseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buffer[64];
  struct Case {
    void (*misuse)(rt::Buffer);
    const char* report;
  };
  const Case cases[] = {
      {[](rt::Buffer) { rt::unlockStderr(); }, "standard-error lock released while not held"},
      {[](rt::Buffer b) {
         // The count says held while there is no holder, a state that matched calls do not
         // produce.
         rt::stderr_mutex_lock_count = 1;
         (void)rt::lockStderr(b);
       },
       "standard-error lock taken while counted as held"},
      {[](rt::Buffer b) {
         // The calling thread appears as the holder with the largest possible count, so one more
         // nested lock would wrap it to zero.
         rt::stderr_mutex_locker = rt::threadId();
         rt::stderr_mutex_lock_count = std::numeric_limits<uint64_t>::max();
         (void)rt::lockStderr(b);
       },
       "standard-error lock count overflow"},
  };
  // Each misuse runs only in the child, so the damaged lock state never reaches the parent's later
  // tests.
  for (const Case& c : cases)
    EXPECT_EXIT(c.misuse({buffer, sizeof buffer}), testing::KilledBySignal(SIGABRT),
                std::string("^thread [0-9]+ panic: ") + c.report + "\n");
}

// gtest's default death tests fork without exec: the child is a new thread that starts with a
// copy of the parent's thread-local storage, where the parent's id is already kept.
TEST(StderrForkDeathTest, ForkedChildUsesItsOwnThreadId) {
  // The call after this line stores the parent's id before the fork. Without it the child would
  // have no stale id to pick up and the test would prove nothing.
  GTEST_FLAG_SET(death_test_style, "fast");
  (void)rt::threadId();
  EXPECT_EXIT(_exit(rt::threadId() == static_cast<uint32_t>(gettid()) ? 0 : 1),
              testing::ExitedWithCode(0), "")
      << "the child took its parent's thread id for its own";
  // The end of a fatal report signals the thread by that id.
  EXPECT_EXIT(rt::panic("in a forked child"), testing::KilledBySignal(SIGABRT),
              "^thread [0-9]+ panic: in a forked child\n");
}

// The file writer's own drain and sendFile, on descriptors of the test's making.
TEST(FileWriter, AtMostEightPiecesPerWriteBufferedFirstEmptiesLeftOut) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  char buffer[16];
  rt::FileWriter f = fileWriter(p[1], buffer);
  hold(f, "B");
  std::vector<rt::Piece> data;
  const char digits[] = "0123456789";
  // Each digit follows an empty piece, so drain gets twenty pieces of which ten hold a byte. If
  // empties took up places, fewer than seven digits would go out.
  for (int i = 0; i < 10; ++i) {
    data.push_back({"", 0});
    data.push_back({digits + i, 1});
  }
  // Calling drain through the table shows what one single call accepts.
  rt::Result<size_t> r = f.interface.vtable->drain(f.interface, data.data(), data.size());
  ASSERT_TRUE(r.ok());
  // The result counts bytes from `data` only: eight bytes go out, but the buffered "B" is not part
  // of the 7.
  EXPECT_EQ(r.value, 7u) << "the buffered bytes and seven pieces make eight";
  EXPECT_EQ(f.interface.end, 0u);
  EXPECT_EQ(available(p[0]), "B0123456");
  EXPECT_EQ(f.err, 0);
  close(p[0]);
  close(p[1]);
}

TEST(FileWriter, NothingToWriteMakesNoCall) {
  // A descriptor no write could succeed on: any call would show up as a failure.
  char buffer[16];
  rt::FileWriter f = fileWriter(-1, buffer);
  // The second piece pairs a null pointer with length zero, which must count as empty like the
  // first.
  const rt::Piece empties[] = {{"", 0}, {nullptr, 0}};
  for (size_t count : {0, 1, 2}) {
    rt::Result<size_t> r = f.interface.vtable->drain(f.interface, empties, count);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, 0u);
  }
  EXPECT_TRUE(f.interface.flush().ok());
  EXPECT_EQ(f.err, 0);
}

TEST(FileWriter, PartialAcceptanceMovesTheRestToTheFront) {
  // The default action of SIGXFSZ would end the test process at the first write beyond the limit.
  IgnoreSignal no_sigxfsz(SIGXFSZ);
  struct Case {
    std::string buffered;
    std::vector<std::string> data;
    // Counts only the bytes taken from `data`. With "ab" buffered and "cdefgh" passed, five bytes
    // go out and the result is 3; with "abcdefgh" buffered it is 0, and "fgh" moves to the front
    // of the buffer.
    size_t took;
    std::string kept;
  };
  // The file may grow to five bytes: each write is cut there.
  const Case cases[] = {
      {"abcdefgh", {""}, 0, "fgh"},
      {"ab", {"cdefgh"}, 3, ""},
      {"", {"abc", "defg"}, 5, ""},
      {"abcde", {"fg"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffered);
    int fd = tempFile();
    ASSERT_GE(fd, 0);
    char buffer[16];
    rt::FileWriter f = fileWriter(fd, buffer);
    hold(f, c.buffered);
    std::vector<rt::Piece> data;
    for (const std::string& d : c.data) data.push_back({d.data(), d.size()});
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small{5, old.rlim_max};
    // Only the soft limit is lowered, so the old value can be set again without privileges. It
    // covers the whole process, so both drains run and the limit is restored before anything is
    // checked.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    rt::Result<size_t> r = f.interface.vtable->drain(f.interface, data.data(), data.size());
    rt::Result<size_t> full = f.interface.vtable->drain(f.interface, data.data(), data.size());
    setrlimit(RLIMIT_FSIZE, &old);

    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, c.took);
    // Checked after the second, failed drain as well, so a failure must leave the kept bytes as
    // they were.
    EXPECT_EQ(held(f), c.kept);
    EXPECT_EQ(fileContents(fd), "abcde");
    // Once the file is at its limit the next write fails, and says why.
    EXPECT_EQ(full.error, rt::Error::WriteFailed);
    EXPECT_EQ(f.err, EFBIG);
    close(fd);
  }
}

TEST(FileWriter, FailedWriteRecordsItsErrno) {
  IgnoreSignal no_sigpipe(SIGPIPE);
  int no_reader[2];
  ASSERT_EQ(pipe(no_reader), 0);
  close(no_reader[0]);
  int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  const std::pair<int, int> cases[] = {{-1, EBADF}, {no_reader[1], EPIPE}, {read_only, EBADF}};
  for (auto [fd, err] : cases) {
    SCOPED_TRACE(fd);
    char buffer[16];
    rt::FileWriter f = fileWriter(fd, buffer);
    // Three bytes are held, and the 25-byte piece below cannot join them in a buffer of 16, so
    // write has to go to the descriptor.
    hold(f, "abc");
    EXPECT_EQ(f.interface.write(rt::piece("a piece that does not fit")).error,
              rt::Error::WriteFailed);
    EXPECT_EQ(f.err, err);
    // Cleared so that the flush must record the error again. It can only fail because the failed
    // write kept "abc"; an empty buffer would flush without a call.
    f.err = 0;
    EXPECT_EQ(f.interface.flush().error, rt::Error::WriteFailed);
    EXPECT_EQ(f.err, err);
  }
  close(no_reader[1]);
  close(read_only);
}

TEST(FileWriter, UnboundWriterFailsWithoutWriting) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int src = tempFile();
  ASSERT_EQ(pwrite(src, "payload", 7, 0), 7);
  char buffer[16];
  rt::FileWriter f = fileWriter(p[1], buffer, nullptr);
  EXPECT_EQ(f.interface.write(rt::piece("a piece that does not fit")).error,
            rt::Error::WriteFailed);
  hold(f, "abc");
  EXPECT_EQ(f.interface.flush().error, rt::Error::WriteFailed);
  // Emptied so that the failure of sendFile is its own and not that of flushing buffered bytes.
  f.interface.end = 0;
  EXPECT_EQ(f.interface.sendFile(src, 7).error, rt::Error::WriteFailed);
  EXPECT_EQ(available(p[0]), "");
  // pwrite left the position at 0, and copying from the file would have moved it.
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), 0) << "the source was read";
  close(src);
  close(p[0]);
  close(p[1]);
}

TEST(FileWriter, InterruptedWriteIsIssuedAgain) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Fill the pipe, so that the next write blocks until the test reads.
  ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string filler(4096, 'f');
  size_t filled = 0;
  for (ssize_t n; (n = write(p[1], filler.data(), filler.size())) > 0;)
    filled += static_cast<size_t>(n);
  // The pipe is full now, and blocking again, so the thread's write has to wait.
  ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);

  struct sigaction act {
  }, old{};
  // An empty handler is needed: an ignored signal would not interrupt the write.
  act.sa_handler = [](int) {};
  act.sa_flags = 0; // no SA_RESTART: the blocked write comes back with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);

  std::atomic<pid_t> tid = 0;
  std::atomic<bool> done = false;
  char buffer[16];
  rt::FileWriter f = fileWriter(p[1], buffer);
  // Starts as a failure, so a thread that never gets to write cannot pass for a success.
  rt::Result<size_t> r = rt::Error::WriteFailed;
  std::thread writer([&] {
    tid = gettid();
    r = f.interface.write(rt::piece("a piece that does not fit"));
    done = true;
  });
  // Polls the condition for up to five seconds and returns false when the time is up, so a wait
  // that fails is reported and does not hang.
  auto waitFor = [](auto condition) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition())
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      else
        std::this_thread::sleep_for(100us);
    return true;
  };
  auto task = [&](const char* file) {
    return std::ifstream("/proc/self/task/" + std::to_string(tid) + "/" + file);
  };
  auto blockedInWritev = [&] {
    if (done) return true; // it will not block again: the results below tell why
    // The file starts with the number of the system call in which the thread is blocked. For a
    // running thread it holds a word instead, so the extraction fails and the caller polls again.
    long nr = -1;
    return task("syscall") >> nr && nr == SYS_writev;
  };
  // Taken by the thread, which needs no help from the handler (a sanitizer may run it late).
  auto delivered = [&] {
    std::ifstream status = task("status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("SigPnd:"))
        return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGUSR1 - 1))) == 0;
    return false;
  };
  EXPECT_TRUE(waitFor([&] { return tid != 0; }));
  // Each round first waits until the thread is blocked in writev again, so that each signal hits a
  // write in progress and not the gap between two.
  for (int i = 0; i < 3 && !done; ++i) {
    EXPECT_TRUE(waitFor(blockedInWritev));
    pthread_kill(writer.native_handle(), SIGUSR1);
    EXPECT_TRUE(waitFor(delivered));
  }
  EXPECT_TRUE(waitFor(blockedInWritev));
  std::string out;
  while (out.size() < filled) {
    char buf[4096];
    // The size is capped at the filler still missing, so none of the thread's own bytes are taken
    // here; they are left for the check at the end.
    ssize_t n = read(p[0], buf, std::min(sizeof buf, filled - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  // Restored only after the thread has ended, because the default action of SIGUSR1 would end the
  // whole process.
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(out.size(), filled);
  ASSERT_TRUE(r.ok()) << "an interrupted write was given up, errno " << f.err;
  EXPECT_EQ(r.value, 25u);
  EXPECT_EQ(f.err, 0);
  EXPECT_EQ(available(p[0]), "a piece that does not fit");
  close(p[0]);
  close(p[1]);
}

TEST(FileWriter, SendFileCopiesAfterTheBufferedBytes) {
  for (bool to_pipe : {true, false}) {
    SCOPED_TRACE(to_pipe ? "into a pipe" : "into a file");
    int src = tempFile();
    // pwrite does not move the position, so sendFile starts at the first byte of the file.
    ASSERT_EQ(pwrite(src, "payload", 7, 0), 7);
    int p[2] = {-1, -1};
    int dest;
    if (to_pipe) {
      ASSERT_EQ(pipe(p), 0);
      dest = p[1];
    } else {
      dest = tempFile();
    }
    char buffer[16];
    rt::FileWriter f = fileWriter(dest, buffer);
    hold(f, "head:");

    std::vector<size_t> moved;
    // The first call sends "head:" and then "pay" but reports only the 3 bytes from the file. The
    // second is cut short by the end of the file and gives the 4 bytes of "load"; the third finds
    // nothing left and gives 0, not an error.
    for (size_t limit : {3, 100, 100}) {
      rt::Result<size_t> r = f.interface.sendFile(src, limit);
      ASSERT_TRUE(r.ok());
      moved.push_back(r.value);
    }
    EXPECT_EQ(moved, (std::vector<size_t>{3, 4, 0}));
    EXPECT_EQ(f.interface.end, 0u);
    EXPECT_EQ(to_pipe ? available(p[0]) : fileContents(dest), "head:payload");
    close(src);
    close(dest);
    if (to_pipe) close(p[0]);
  }
}

TEST(FileWriter, SendFileSaysWhatTheKernelCannotDo) {
  int src = tempFile();
  ASSERT_EQ(pwrite(src, "payload", 7, 0), 7);
  char path[] = "/tmp/stderr_test.XXXXXX";
  // This second descriptor is for reading the file back, since the one opened for appending is
  // write-only. The name is needed until both are open.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The kernel does not send into a descriptor opened for appending.
  int append = open(path, O_WRONLY | O_APPEND);
  unlink(path);
  ASSERT_GE(append, 0);
  char buffer[16];
  rt::FileWriter f = fileWriter(append, buffer);
  hold(f, "head:");
  // The caller learns from this value that it must copy the bytes another way. It is not a failed
  // write, so `err` stays 0.
  EXPECT_EQ(f.interface.sendFile(src, 7).error, rt::Error::Unimplemented);
  EXPECT_EQ(f.err, 0);
  EXPECT_EQ(fileContents(fd), "head:") << "the buffered bytes go out first in any case";

  // A failure that is not the kernel's inability is the write's failure.
  EXPECT_EQ(f.interface.sendFile(-1, 7).error, rt::Error::WriteFailed);
  EXPECT_EQ(f.err, EBADF);
  close(append);
  close(fd);
  close(src);
}

} // namespace
