#include "panic.h"

#include "stderr.h"
#include "sys.h"

#include <asm/sigcontext.h>
#include <asm/siginfo.h>
#include <asm/signal.h>
#include <asm/stat.h>
#include <asm/ucontext.h>
#include <cstddef>
#include <cstdint>
#include <elf.h>
#include <linux/fcntl.h>
#include <linux/futex.h>
#include <linux/mman.h>

// Where the linker put our own ELF header; against the file's own idea of that address it gives
// the load bias, so that symbols also resolve in position-independent builds.
extern "C" const char __ehdr_start[];

namespace rt {

void abortProcess() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)sys::rt_sigaction(SIGABRT, &dfl, nullptr);
  const uint64_t abrt = 1ull << (SIGABRT - 1);
  (void)sys::rt_sigprocmask(SIG_UNBLOCK, &abrt, nullptr);
  // Asked afresh: a cached id can be a parent's, in a child forked without exec.
  (void)sys::tgkill(sys::getpid().value(), sys::gettid().value(), SIGABRT);
  sys::exit_group(127); // not reached: SIGABRT at its default action ends the process
}

namespace {

constexpr unsigned max_frames = 64;

// The executable's symbol table, mapped from the file only when a report needs it.
struct Symbols {
  const char* file = nullptr;
  size_t size = 0;
  const Elf64_Sym* syms = nullptr;
  size_t count = 0;
  const char* names = nullptr;
  size_t names_size = 0;
  uintptr_t bias = 0;

  bool within(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }

  void open() {
    sys::Result r = sys::openat(AT_FDCWD, "/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (!r.ok()) return;
    int fd = static_cast<int>(r.value());
    struct stat st;
    if (sys::fstat(fd, &st).ok() && st.st_size > 0) {
      sys::Result m =
          sys::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m.ok())
        file = reinterpret_cast<const char*>(m.value()), size = static_cast<size_t>(st.st_size);
    }
    (void)sys::close(fd);
    if (file && !index()) close();
  }

  bool index() {
    if (!within(0, sizeof(Elf64_Ehdr))) return false;
    auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file);
    if (__builtin_memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
      return false;
    if (eh->e_shentsize != sizeof(Elf64_Shdr) ||
        !within(eh->e_shoff, eh->e_shnum * sizeof(Elf64_Shdr)))
      return false;
    if (eh->e_phentsize != sizeof(Elf64_Phdr) ||
        !within(eh->e_phoff, eh->e_phnum * sizeof(Elf64_Phdr)))
      return false;
    auto* ph = reinterpret_cast<const Elf64_Phdr*>(file + eh->e_phoff);
    for (unsigned i = 0; i < eh->e_phnum; ++i)
      if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) {
        bias = reinterpret_cast<uintptr_t>(__ehdr_start) - ph[i].p_vaddr;
        break;
      }
    auto* sh = reinterpret_cast<const Elf64_Shdr*>(file + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& str = sh[sh[i].sh_link];
      if (!within(sh[i].sh_offset, sh[i].sh_size) || !within(str.sh_offset, str.sh_size))
        return false;
      syms = reinterpret_cast<const Elf64_Sym*>(file + sh[i].sh_offset);
      count = sh[i].sh_size / sizeof(Elf64_Sym);
      names = file + str.sh_offset;
      names_size = str.sh_size;
      return true;
    }
    return false;
  }

  void close() {
    if (file) (void)sys::munmap(const_cast<char*>(file), size);
    file = nullptr;
    count = 0;
  }

  // The function that holds `addr`, and how far into it `addr` lies.
  const Elf64_Sym* find(uintptr_t addr) const {
    for (size_t i = 0; i < count; ++i) {
      const Elf64_Sym& s = syms[i];
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
      uintptr_t lo = s.st_value + bias;
      if (addr >= lo && addr - lo < s.st_size && s.st_name < names_size) return &s;
    }
    return nullptr;
  }

  Piece name(const Elf64_Sym& s) const {
    const char* n = names + s.st_name;
    size_t len = 0;
    while (s.st_name + len < names_size && n[len]) ++len;
    return {n, len};
  }
};

// Enough of a demangler for a reader to see "rt::panic" instead of its mangled form: nested plain
// names only, template arguments and parameters left out. Anything else stays as it is.
Piece demangle(Piece m, char* out, size_t cap) {
  const char* p = m.ptr;
  const char* e = m.ptr + m.len;
  if (m.len < 3 || p[0] != '_' || p[1] != 'Z') return m;
  p += 2;
  bool nested = p < e && *p == 'N';
  p += nested;
  size_t n = 0;
  do {
    if (p < e && *p == 'L') ++p;
    size_t len = 0;
    while (p < e && *p >= '0' && *p <= '9') len = len * 10 + static_cast<size_t>(*p++ - '0');
    if (len == 0 || len > static_cast<size_t>(e - p) || n + len + 2 > cap) return m;
    if (n) out[n++] = ':', out[n++] = ':';
    __builtin_memcpy(out + n, p, len);
    n += len, p += len;
  } while (nested && p < e && ((*p >= '0' && *p <= '9') || *p == 'L'));
  return {out, n};
}

template <size_t N>
bool readWords(uintptr_t addr, uintptr_t (&words)[N]) {
  sys::Iovec local{words, sizeof words};
  sys::Iovec remote{reinterpret_cast<const void*>(addr), sizeof words};
  sys::Result r = sys::process_vm_readv(sys::getpid().value(), &local, &remote);
  return r.ok() && r.value() == sizeof words;
}

// One line a frame, from `pc` up the chain of saved frame pointers that starts at `fp`. A return
// address is looked up one byte back: a call that never returns can be a function's last bytes.
void writeTrace(Writer& w, uintptr_t pc, uintptr_t fp, uintptr_t sp, bool is_return) {
  Symbols syms;
  syms.open();
  unsigned i = 0;
  for (; i < max_frames && pc != 0; ++i) {
    const Elf64_Sym* s = syms.find(is_return ? pc - 1 : pc);
    uintptr_t offset = s ? pc - (s->st_value + syms.bias) : 0;
    if (s) {
      char buf[128];
      Piece name = demangle(syms.name(*s), buf, sizeof buf);
      (void)w.print<"#{d} 0x{x} {s}+0x{x}\n">(i, pc, name, offset);
    } else {
      (void)w.print<"#{d} 0x{x}\n">(i, pc);
    }
    // Stopped on a function's first instruction, before it made a frame: the frame pointer is
    // still its caller's, and its own return address is the top of the stack.
    uintptr_t ret[1];
    if (i == 0 && !is_return && s && offset == 0 && readWords(sp, ret)) {
      pc = ret[0], is_return = true;
      continue;
    }
    // A frame pointer that is misaligned, unreadable or not above the last one ends the walk: the
    // stack may be what failed.
    uintptr_t next[2];
    if (fp == 0 || fp % 8 != 0 || !readWords(fp, next)) break;
    if (next[0] != 0 && next[0] <= fp) break;
    pc = next[1], fp = next[0], is_return = true;
  }
  if (i == max_frames) (void)w.writeAll(piece("...\n"));
  syms.close();
}

thread_local constinit unsigned depth = 0; // this thread's reports in progress
constinit unsigned reporting = 0;          // threads writing a report
constinit uint32_t aborting = 0;           // set once, by the thread that ends the process

// The common course of every report: the line `head` writes, the trace, and the end. Reports of
// several threads come out one after another under the lock; the last to finish ends the process,
// so that none is cut short.
template <class Head>
[[noreturn]] void report(Head head, Piece what, uintptr_t pc, uintptr_t fp, uintptr_t sp,
                         bool is_return) {
  if (depth++ != 0) {
    // The report itself failed: no lock, no trace, only what failed, and out at once.
    char buf[128];
    FileWriter raw{&io, 2, WriteMode::streaming, 0, {&file_vtable, {buf, sizeof buf}, 0}};
    (void)raw.interface.print<"thread {d} panic while panicking: {s}\n">(threadId(), what);
    (void)raw.interface.flush();
    abortProcess();
  }
  __atomic_add_fetch(&reporting, 1, __ATOMIC_SEQ_CST);
  char buffer[256];
  LockedStderr l = lockStderr({buffer, sizeof buffer});
  (void)head(l.file_writer.interface);
  writeTrace(l.file_writer.interface, pc, fp, sp, is_return);
  unlockStderr();
  if (__atomic_sub_fetch(&reporting, 1, __ATOMIC_SEQ_CST) == 0 &&
      __atomic_exchange_n(&aborting, 1, __ATOMIC_SEQ_CST) == 0)
    abortProcess();
  for (;;) (void)sys::futex(&aborting, FUTEX_WAIT_PRIVATE, 1);
}

[[noreturn]] void panicFrom(Piece message, void* ret, void* frame) {
  uintptr_t caller_fp = *static_cast<uintptr_t*>(frame);
  report([&](Writer& w) { return w.print<"thread {d} panic: {s}\n">(threadId(), message); },
         message, reinterpret_cast<uintptr_t>(ret), caller_fp, 0, true);
}

Piece describe(int sig, int code) {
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

} // namespace

// Both entries are kept out of line and take their own frame, so the trace starts at the caller.
[[gnu::noinline]] void panic(Piece message) {
  panicFrom(message, __builtin_return_address(0), __builtin_frame_address(0));
}

static constexpr char integer_overflow[] = "integer overflow";

void panicOverflow() {
  panicFrom(piece(integer_overflow), __builtin_return_address(0), __builtin_frame_address(0));
}

void onFatalSignal(int sig, void* info, void* context) {
  const siginfo_t* si = static_cast<const siginfo_t*>(info);
  const sigcontext& mc = static_cast<const ucontext*>(context)->uc_mcontext;
  Piece what = describe(sig, si->si_code);
  uintptr_t addr = reinterpret_cast<uintptr_t>(si->si_addr);
  report(
      [&](Writer& w) {
        return w.print<"thread {d} panic: {s} at address 0x{x}\n">(threadId(), what, addr);
      },
      what, mc.rip, mc.rbp, mc.rsp, false);
}

} // namespace rt
