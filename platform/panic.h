// Fatal errors: a report on standard error, under its lock, and the end by SIGABRT.
#pragma once

#include "writer.h"

#include <cstddef>

namespace rt {

[[noreturn, gnu::cold]] void panic(Piece message);

// Always inlined: a frame of its own would stand first in the trace instead of the caller.
template <size_t N>
[[noreturn, gnu::cold, gnu::always_inline]] inline void panic(const char (&message)[N]) {
  panic(Piece{message, N - 1});
}

// What trapping integer arithmetic calls; kept out of line so the caller's path stays short.
[[noreturn, gnu::cold, gnu::noinline]] void panicOverflow();

// Ends the process by SIGABRT, whatever its disposition or mask was.
[[noreturn]] void abortProcess();

// The handler for SIGSEGV, SIGILL, SIGBUS and SIGFPE.
void onFatalSignal(int sig, void* info, void* context);

} // namespace rt
