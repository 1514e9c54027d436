#include "stderr.h"

#include "panic.h"
#include "sys.h"

#include <asm/ioctls.h>
#include <asm/termios.h>
#include <cstddef>
#include <linux/futex.h>
#include <linux/uio.h>
#if __STDC_HOSTED__
#include <pthread.h>
#endif

namespace rt {

static_assert(sizeof(Piece) == sizeof(iovec) && offsetof(Piece, len) == offsetof(iovec, iov_len));
static_assert(sizeof(sys::Iovec) == sizeof(iovec) &&
              offsetof(sys::Iovec, len) == offsetof(iovec, iov_len));
static_assert(sizeof(Mutex) == sizeof(uint32_t) && __atomic_always_lock_free(4, nullptr));

void Mutex::lockSlow() {
  while (__atomic_exchange_n(&state, contended, __ATOMIC_ACQUIRE) != unlocked)
    (void)sys::futex(&state, FUTEX_WAIT_PRIVATE, contended);
}

void Mutex::wake() { (void)sys::futex(&state, FUTEX_WAKE_PRIVATE, 1); }

static FileWriter& fileOf(Writer& w) {
  return *reinterpret_cast<FileWriter*>(reinterpret_cast<char*>(&w) -
                                        offsetof(FileWriter, interface));
}

static Result<size_t> fileDrain(Writer& w, const Piece* data, size_t count) {
  FileWriter& f = fileOf(w);
  sys::Iovec v[8];
  int n = 0;
  if (w.end > 0) v[n++] = {w.buffer.ptr, w.end};
  for (size_t i = 0; i < count && n < 8; ++i)
    if (data[i].len > 0) v[n++] = {data[i].ptr, data[i].len};
  if (n == 0) return size_t{0};
  if (!f.io) {
    f.err = EBADF;
    return Error::WriteFailed;
  }
  sys::Result r;
  do r = sys::writev(f.fd, v, n);
  while (r.error() == EINTR);
  if (!r.ok()) {
    f.err = r.error();
    return Error::WriteFailed;
  }
  size_t took = static_cast<size_t>(r.value());
  if (took < w.end) {
    __builtin_memmove(w.buffer.ptr, w.buffer.ptr + took, w.end - took);
    w.end -= took;
    return size_t{0};
  }
  took -= w.end;
  w.end = 0;
  return took;
}

static Result<size_t> fileSendFile(Writer& w, int fd, size_t limit) {
  FileWriter& f = fileOf(w);
  // What is buffered was written first, so it goes out first.
  if (Result<void> r = w.flush(); !r.ok()) return r.error;
  if (!f.io) {
    f.err = EBADF;
    return Error::WriteFailed;
  }
  sys::Result r;
  do r = sys::sendfile(f.fd, fd, nullptr, limit);
  while (r.error() == EINTR);
  if (r.ok()) return static_cast<size_t>(r.value());
  // The kernel cannot splice these two descriptors: the caller reads and writes instead.
  if (r.error() == EINVAL || r.error() == ENOSYS || r.error() == EOPNOTSUPP)
    return Error::Unimplemented;
  // sendfile does not say which side failed; the error is kept where a write failure would be.
  f.err = r.error();
  return Error::WriteFailed;
}

constinit const Writer::VTable file_vtable{fileDrain, fileSendFile, Writer::defaultFlush,
                                           Writer::defaultRebase};

constinit Io io{};
constinit FileWriter stderr_writer{nullptr, 2, WriteMode::streaming, 0, {&file_vtable, {}, 0}};
constinit uint32_t stderr_mutex_locker = no_holder;
constinit uint64_t stderr_mutex_lock_count = 0;
constinit Mutex stderr_mutex{};
constinit bool stderr_writer_initialized = false;
constinit TerminalMode stderr_mode = TerminalMode::no_color;

thread_local constinit uint32_t thread_id = 0;

uint32_t askThreadId() { return thread_id = static_cast<uint32_t>(sys::gettid().value()); }

#if __STDC_HOSTED__
// A hosted process may fork without exec, and the child's thread would go on with its parent's
// id: as the lock's holder, in its reports. The program itself never forks.
[[gnu::constructor]] static void forgetThreadIdInForkedChildren() {
  (void)pthread_atfork(nullptr, nullptr, [] { thread_id = 0; });
}
#endif

static void setUp() {
  stderr_writer.io = &io;
  stderr_writer_initialized = true;
  // The environment could have a say in the mode; its scan counts as done from the start, and
  // this only keeps the order with anyone who holds the I/O mutex while setting things up.
  io.mutex.lock();
  io.mutex.unlock();
  winsize ws;
  sys::Result r;
  do r = sys::ioctl(2, TIOCGWINSZ, &ws);
  while (r.error() == EINTR);
  stderr_mode = r.ok() ? TerminalMode::escape_codes : TerminalMode::no_color;
}

LockedStderr lockStderr(Buffer buffer) {
  uint32_t id = threadId();
  if (__atomic_load_n(&stderr_mutex_locker, __ATOMIC_RELAXED) != id) {
    stderr_mutex.lock();
    // Taken as holder first, so that the report below nests instead of waiting on itself.
    __atomic_store_n(&stderr_mutex_locker, id, __ATOMIC_RELAXED);
    if (stderr_mutex_lock_count != 0) panic("standard-error lock taken while counted as held");
  }
  if (__builtin_add_overflow(stderr_mutex_lock_count, 1, &stderr_mutex_lock_count))
    panic("standard-error lock count overflow");
  if (!stderr_writer_initialized) setUp();
  Writer& w = stderr_writer.interface;
  if (w.end > 0) (void)w.flush(); // only a nested hold finds anything buffered
  // Whatever a failed flush left is dropped rather than read from the new area as if it were
  // its bytes.
  w.end = 0;
  w.buffer = buffer;
  return {stderr_writer, stderr_mode};
}

void unlockStderr() {
  Writer& w = stderr_writer.interface;
  if (stderr_writer.err == 0) (void)w.flush();
  stderr_writer.err = 0;
  w.end = 0;
  w.buffer = {};
  if (stderr_mutex_lock_count == 0) panic("standard-error lock released while not held");
  if (--stderr_mutex_lock_count == 0) {
    __atomic_store_n(&stderr_mutex_locker, no_holder, __ATOMIC_RELAXED);
    stderr_mutex.unlock();
  }
}

} // namespace rt
