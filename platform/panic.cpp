#include "panic.h"

#include "stderr.h"
#include "sys.h"

#include <asm/siginfo.h>
#include <asm/signal.h>

namespace rt {

void abortProcess() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)sys::rt_sigaction(SIGABRT, &dfl, nullptr);
  const uint64_t abrt = 1ull << (SIGABRT - 1);
  (void)sys::rt_sigprocmask(SIG_UNBLOCK, &abrt, nullptr);
  (void)sys::tgkill(sys::getpid().value(), threadId(), SIGABRT);
  sys::exit_group(127); // not reached: SIGABRT at its default action ends the process
}

void panic(Piece message) {
  char buffer[256];
  LockedStderr l = lockStderr({buffer, sizeof buffer});
  (void)l.file_writer.interface.print<"thread {d} panic: {s}\n">(threadId(), message);
  unlockStderr();
  abortProcess();
}

static constexpr char integer_overflow[] = "integer overflow";

void panicOverflow() { panic(integer_overflow); }

static Piece describe(int sig, int code) {
  switch (sig) {
  case SIGSEGV:
    return piece("segmentation fault");
  case SIGILL:
    return piece("illegal instruction");
  case SIGBUS:
    return piece("bus error");
  case SIGFPE:
    return code == FPE_INTDIV   ? piece("integer division by zero")
           : code == FPE_INTOVF ? piece("integer overflow")
                                : piece("arithmetic exception");
  default:
    return piece("fatal signal");
  }
}

void onFatalSignal(int sig, void* info, void*) {
  const siginfo_t* si = static_cast<const siginfo_t*>(info);
  char buffer[256];
  LockedStderr l = lockStderr({buffer, sizeof buffer});
  (void)l.file_writer.interface.print<"thread {d} panic: {s} at address 0x{x}\n">(
      threadId(), describe(sig, si->si_code), reinterpret_cast<uintptr_t>(si->si_addr));
  unlockStderr();
  abortProcess();
}

} // namespace rt
