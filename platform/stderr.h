// The process-wide standard-error state, its recursive lock, and print.
#pragma once

#include "writer.h"

#include <cstdint>

namespace rt {

// A plain futex mutex: one word, no system call unless threads contend.
struct Mutex {
  enum : uint32_t { unlocked, locked_once, contended };
  uint32_t state = unlocked;

  void lock() {
    uint32_t s = unlocked;
    if (!__atomic_compare_exchange_n(&state, &s, locked_once, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
      lockSlow();
  }
  void unlock() {
    if (__atomic_exchange_n(&state, unlocked, __ATOMIC_RELEASE) == contended) wake();
  }

private:
  void lockSlow();
  void wake();
};

// The platform's I/O: what the start-up code keeps for it, and the mutex that orders its set-up.
struct Io {
  Mutex mutex;
  char** environ = nullptr;
};
extern constinit Io io;

// Every write goes to the descriptor's current position: no seek, no explicit offset.
enum class WriteMode : uint8_t { streaming };

struct FileWriter {
  Io* io = nullptr; // bound at the first lock; no write goes out before
  int fd;
  WriteMode mode = WriteMode::streaming;
  int err = 0; // errno of the latest failed write, 0 when none
  Writer interface;
};

// The table of a writer that empties into its descriptor.
extern const Writer::VTable file_vtable;

enum class TerminalMode : uint8_t { no_color, escape_codes };

struct LockedStderr {
  FileWriter& file_writer;
  TerminalMode terminal_mode;
};

inline constexpr uint32_t no_holder = 0xffffffff;

extern constinit FileWriter stderr_writer;
extern constinit uint32_t stderr_mutex_locker; // read unlocked: atomic access only
extern constinit uint64_t stderr_mutex_lock_count;
extern constinit Mutex stderr_mutex;
extern constinit bool stderr_writer_initialized;
extern constinit TerminalMode stderr_mode;

// The kernel's id of the calling thread, asked once per thread.
extern thread_local constinit uint32_t thread_id; // 0 until asked
uint32_t askThreadId();
inline uint32_t threadId() { return thread_id ? thread_id : askThreadId(); }

LockedStderr lockStderr(Buffer buffer);
void unlockStderr();

// One formatted line to standard error, whole, under the lock; write failures are dropped.
template <Fmt F, class... A>
[[gnu::noinline]] void print(A... a) {
  char buffer[64];
  LockedStderr l = lockStderr({buffer, sizeof buffer});
  (void)l.file_writer.interface.print<F>(a...);
  unlockStderr();
}

} // namespace rt
