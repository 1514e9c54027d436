// Raw Linux x86-64 system calls: one asm core and typed wrappers over it.
#pragma once

#include <asm/errno.h>
#include <asm/unistd.h>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sys {

// What the kernel hands back: a value, or a negated errno in [-4095, -1].
struct [[nodiscard]] Result {
  long raw;
  constexpr bool ok() const { return static_cast<unsigned long>(raw) < -4095UL; }
  constexpr int error() const { return ok() ? 0 : static_cast<int>(-raw); }
  constexpr long value() const { return raw; }
};

inline Result call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  long ret;
  asm volatile("syscall" // the kernel clobbers rcx (return rip) and r11 (rflags)
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return {ret};
}

template <class T>
inline long arg(T v) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<long>(v);
  else
    return static_cast<long>(v);
}

// Same layout as the kernel's struct iovec (checked where that header is included).
struct Iovec {
  const void* base;
  size_t len;
};

inline Result writev(int fd, const Iovec* iov, int n) { return call(__NR_writev, fd, arg(iov), n); }
inline Result ioctl(int fd, unsigned long req, void* p) {
  return call(__NR_ioctl, fd, arg(req), arg(p));
}
inline Result sendfile(int out, int in, long* off, size_t n) {
  return call(__NR_sendfile, out, in, arg(off), arg(n));
}
inline Result openat(int dir, const char* path, int flags) {
  return call(__NR_openat, dir, arg(path), flags);
}
inline Result close(int fd) { return call(__NR_close, fd); }
inline Result fstat(int fd, void* st) { return call(__NR_fstat, fd, arg(st)); }
// Reads our own memory without faulting: a bad address is EFAULT, not a signal.
inline Result process_vm_readv(long pid, const Iovec* local, const Iovec* remote) {
  return call(__NR_process_vm_readv, pid, arg(local), 1, arg(remote), 1, 0);
}
inline Result mmap(void* addr, size_t len, int prot, int flags, int fd, long off) {
  return call(__NR_mmap, arg(addr), arg(len), prot, flags, fd, off);
}
inline Result munmap(void* addr, size_t len) { return call(__NR_munmap, arg(addr), arg(len)); }
inline Result gettid() { return call(__NR_gettid); }
inline Result getpid() { return call(__NR_getpid); }
inline Result tgkill(long pid, long tid, int sig) { return call(__NR_tgkill, pid, tid, sig); }
inline Result futex(const uint32_t* word, int op, uint32_t val) {
  return call(__NR_futex, arg(word), op, val, 0);
}
inline Result arch_prctl(int code, uintptr_t addr) {
  return call(__NR_arch_prctl, code, arg(addr));
}
inline Result prlimit64(int pid, int res, const void* limit, void* old) {
  return call(__NR_prlimit64, pid, res, arg(limit), arg(old));
}
inline Result sigaltstack(const void* ss, void* old) {
  return call(__NR_sigaltstack, arg(ss), arg(old));
}
// The kernel's sigset is 8 bytes on x86-64, whatever a C library calls sigset_t.
inline Result rt_sigaction(int sig, const void* act, void* old) {
  return call(__NR_rt_sigaction, sig, arg(act), arg(old), 8);
}
inline Result rt_sigprocmask(int how, const uint64_t* set, uint64_t* old) {
  return call(__NR_rt_sigprocmask, how, arg(set), arg(old), 8);
}

[[noreturn]] inline void exit_group(int status) {
  for (;;) (void)call(__NR_exit_group, status);
}

} // namespace sys
