// The process entry: from the kernel's initial stack to main, then exit_group(0).
#include "panic.h"
#include "stderr.h"
#include "sys.h"

#include <asm/prctl.h>
#include <asm/signal.h>
#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <linux/auxvec.h>
#include <linux/resource.h>

void main();

#define STR_(x) #x
#define STR(x) STR_(x)

asm(R"(
  .text
  .globl _start
  .type _start, @function
_start:
  xor %ebp, %ebp          # no caller: a zero frame pointer ends every stack walk here
  mov %rsp, %rdi          # argc, argv, envp and auxv sit on the initial stack
  and $-16, %rsp          # the ABI's alignment at a call
  call rt_start           # does not return
  hlt                     # and if it did, stop here
  .size _start, . - _start

  .globl rt_restore
  .type rt_restore, @function
rt_restore:               # where a signal handler returns to
  mov $)" STR(__NR_rt_sigreturn) R"(, %eax
  syscall                 # restores the interrupted context
  .size rt_restore, . - rt_restore
)");

extern "C" void rt_restore();

namespace {

constexpr size_t alt_stack_size = 262144;
constexpr size_t tls_room = 448;
constexpr uint64_t stack_limit = 16u << 20;

// x86-64 keeps the thread's TLS block just below the thread pointer, which points at a control
// block whose first word points at itself.
struct alignas(64) Tcb {
  Tcb* self;
};

// Zero memory from the executable's bss: pages that nothing writes are never faulted in, which
// keeps the alternate stack free on a normal run.
struct ThreadArea {
  alignas(64) char tls[tls_room];
  Tcb tcb;
  alignas(16) char alt_stack[alt_stack_size];
};
static_assert(offsetof(ThreadArea, tcb) == tls_room);

constinit ThreadArea area{};

template <size_t N>
[[noreturn]] void fail(const char (&why)[N]) {
  // Before TLS no report can be formed; say why, bare, and stop.
  sys::Iovec v{why, sizeof why - 1};
  (void)sys::writev(2, &v, 1);
  sys::exit_group(127);
}

void setUpTls(const uintptr_t* auxv) {
  const Elf64_Phdr* ph = nullptr;
  size_t phnum = 0;
  for (; auxv[0] != AT_NULL && (!ph || !phnum); auxv += 2) {
    if (auxv[0] == AT_PHDR) ph = reinterpret_cast<const Elf64_Phdr*>(auxv[1]);
    if (auxv[0] == AT_PHNUM) phnum = auxv[1];
  }
  uintptr_t bias = 0;
  const Elf64_Phdr* tls = nullptr;
  for (size_t i = 0; i < phnum; ++i) {
    if (ph[i].p_type == PT_PHDR) bias = reinterpret_cast<uintptr_t>(ph) - ph[i].p_vaddr;
    if (ph[i].p_type == PT_TLS) tls = &ph[i];
  }
  if (tls) {
    size_t align = tls->p_align ? tls->p_align : 1;
    size_t size = (tls->p_memsz + align - 1) & ~(align - 1);
    if (align > alignof(Tcb) || size > tls_room) fail("thread-local data does not fit\n");
    // Only the initialised part is copied; the rest is already zero.
    __builtin_memcpy(area.tls + tls_room - size, reinterpret_cast<const void*>(tls->p_vaddr + bias),
                     tls->p_filesz);
  }
  area.tcb.self = &area.tcb;
  if (!sys::arch_prctl(ARCH_SET_FS, reinterpret_cast<uintptr_t>(&area.tcb)).ok())
    fail("cannot set the thread pointer\n");
}

void raiseStackLimit() {
  rlimit64 old;
  if (!sys::prlimit64(0, RLIMIT_STACK, nullptr, &old).ok()) return;
  uint64_t want = old.rlim_max < stack_limit ? old.rlim_max : stack_limit;
  if (old.rlim_cur >= want) return;
  rlimit64 raised{want, old.rlim_max};
  (void)sys::prlimit64(0, RLIMIT_STACK, &raised, nullptr);
}

void installFatalHandlers() {
  stack_t ss{area.alt_stack, 0, alt_stack_size};
  (void)sys::sigaltstack(&ss, nullptr);
  struct sigaction act {};
  // With SA_SIGINFO the kernel calls the three-argument form through the same slot.
  act.sa_handler =
      reinterpret_cast<__sighandler_t>(reinterpret_cast<void (*)()>(&rt::onFatalSignal));
  act.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_RESETHAND | SA_RESTORER;
  act.sa_restorer = rt_restore;
  act.sa_mask = 0;
  for (int sig : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) (void)sys::rt_sigaction(sig, &act, nullptr);
}

} // namespace

// The kernel's own layout of what rt_sigaction takes, which no C library shares.
static_assert(sizeof(struct sigaction) == 32 && offsetof(struct sigaction, sa_flags) == 8 &&
              offsetof(struct sigaction, sa_restorer) == 16 &&
              offsetof(struct sigaction, sa_mask) == 24);
static_assert(sizeof(stack_t) == 24 && offsetof(stack_t, ss_size) == 16);
static_assert(sizeof(rlimit64) == 16);

extern "C" [[noreturn, gnu::used]] void rt_start(uintptr_t* sp) {
  long argc = static_cast<long>(sp[0]);
  char** argv = reinterpret_cast<char**>(sp + 1);
  char** envp = argv + argc + 1;
  char** e = envp;
  while (*e) ++e;
  setUpTls(reinterpret_cast<const uintptr_t*>(e + 1));
  raiseStackLimit();
  rt::io.environ = envp;
  installFatalHandlers();
  main();
  sys::exit_group(0);
}
