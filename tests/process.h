// Running a program as a child process with chosen descriptors, limits and signal dispositions,
// under strace or not; reading what strace recorded; and patching a copy of an ELF file.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace proc {

// What the child's descriptor 2 is when it is not one of the test's own descriptors.
inline constexpr int capture = -1; // a pipe that the runner reads into Outcome::err
inline constexpr int closed = -2;

struct Limit {
  int resource;
  rlim_t soft, hard;
};

struct Options {
  std::vector<std::string> args; // after argv[0]
  bool no_argv = false;          // exec with an empty argument vector, not even argv[0]
  std::vector<std::string> env;  // the whole environment
  int err = capture;
  std::vector<Limit> limits;
  std::vector<int> ignored; // set to SIG_IGN; every other signal is at its default, none blocked
};

struct Outcome {
  std::string out, err;
  std::string trace; // what strace wrote, when it ran
  int status = 0;
  pid_t pid = 0;
};

// "exit N" or "signal SIGNAME": one string, so a mismatch names both sides.
inline std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return std::string("signal SIG") + (name ? name : std::to_string(WTERMSIG(status)).c_str());
  }
  return "status " + std::to_string(status);
}

namespace detail {

[[noreturn]] inline void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
    r = p[0], w = p[1];
  }
  Pipe(const Pipe&) = delete;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// Only async-signal-safe calls from fork to exec: the test process may have threads.
[[noreturn]] inline void child(const char* path, char* const* argv, char* const* envp,
                               const Options& o, int out, int trace) {
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int want[4] = {null, out, o.err, trace}; // o.err is a descriptor by now, or closed
  // Lift every source above the targets first, so that no dup2 overwrites one still needed.
  for (int& fd : want)
    if (fd >= 0) fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 4; ++i) {
    if (want[i] >= 0)
      dup2(want[i], i);
    else
      close(i);
  }
  close_range(4, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int s : o.ignored) sigaction(s, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard output is the runner's pipe: a failure here shows there, in the test's own report.
  for (const Limit& l : o.limits) {
    rlimit r{l.soft, l.hard};
    if (setrlimit(l.resource, &r) != 0) {
      (void)!write(1, "setrlimit failed\n", 17);
      _exit(126);
    }
  }
  execve(path, argv, envp);
  (void)!write(1, "execve failed\n", 14);
  _exit(127);
}

inline std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> p;
  for (const std::string& s : v) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

} // namespace detail

// Runs `path` with `argv` (argv[0] included) and waits for it. With `with_trace`, descriptor 3 of
// the child is a pipe whose bytes end up in Outcome::trace.
inline Outcome spawn(const std::string& path, const std::vector<std::string>& argv,
                     const Options& o, bool with_trace = false) {
  detail::Pipe out, err, trace;
  std::vector<char*> av = detail::pointers(argv);
  std::vector<char*> ev = detail::pointers(o.env);
  Options co = o;
  if (o.err == capture) co.err = err.w;
  Outcome r;
  r.pid = fork();
  if (r.pid < 0) detail::fail("fork");
  if (r.pid == 0)
    detail::child(path.c_str(), o.no_argv ? &av.back() : av.data(), ev.data(), co, out.w,
                  with_trace ? trace.w : -1);
  ::close(out.w), out.w = -1;
  ::close(err.w), err.w = -1;
  ::close(trace.w), trace.w = -1;

  struct Source {
    int fd;
    std::string* to;
  };
  std::vector<Source> live{{out.r, &r.out}, {err.r, &r.err}, {trace.r, &r.trace}};
  while (!live.empty()) {
    std::vector<pollfd> p;
    for (const Source& s : live) p.push_back({s.fd, POLLIN, 0});
    // Far beyond any run of the program: only there so that a hang fails instead of blocking.
    int n = poll(p.data(), p.size(), 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kill(r.pid, SIGKILL);
      break;
    }
    for (size_t i = p.size(); i-- > 0;) {
      if (p[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got > 0)
        live[i].to->append(buf, got);
      else if (got == 0 || errno != EINTR)
        live.erase(live.begin() + i);
    }
  }
  while (waitpid(r.pid, &r.status, 0) < 0)
    if (errno != EINTR) detail::fail("waitpid");
  return r;
}

inline Outcome run(const std::string& program, const Options& o = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  return spawn(program, argv, o);
}

inline std::optional<std::string> findStrace() {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string p = d + "/strace";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// The program under `strace`; the limits and dispositions of `o` are set before strace starts and
// pass on to the program through its exec. The trace goes to a pipe, not a file, so that a small
// RLIMIT_FSIZE cannot cut it short.
inline Outcome traced(const std::string& strace, const std::string& program, const Options& o,
                      const std::vector<std::string>& flags = {}) {
  std::vector<std::string> argv{strace, "-o", "/dev/fd/3", "-qq", "-s", "256"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("--");
  argv.push_back(program);
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  return spawn(strace, argv, o, true);
}

// One line of strace's record.
struct Call {
  std::string name, args, ret;

  // The call as one line with every address replaced by ADDR and a thread id by TID: what is the
  // same from run to run. Text in quotes is kept as it is.
  std::string shape() const {
    std::string a;
    bool quoted = false;
    for (size_t i = 0; i < args.size(); ++i) {
      char c = args[i];
      if (quoted && c == '\\' && i + 1 < args.size()) {
        a += c, a += args[++i];
        continue;
      }
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '0' && i + 1 < args.size() && args[i + 1] == 'x') {
        a += "ADDR";
        for (i += 2; i < args.size() && std::isxdigit(static_cast<unsigned char>(args[i])); ++i) {
        }
        --i;
        continue;
      }
      a += c;
    }
    return name + "(" + a + ") = " + (name == "gettid" ? "TID" : ret);
  }
};

struct Trace {
  std::vector<Call> calls;
  std::vector<std::string> signals; // "SIGPIPE" for each "--- SIGPIPE {...} ---"
  std::string end;                  // "killed by SIGPIPE" from "+++ killed by SIGPIPE +++"

  // The shapes of the calls [from, to).
  std::vector<std::string> shapes(size_t from = 0, size_t to = SIZE_MAX) const {
    std::vector<std::string> s;
    for (size_t i = from; i < calls.size() && i < to; ++i) s.push_back(calls[i].shape());
    return s;
  }
  // The index of the first call named `name`, or the count of calls.
  size_t find(const std::string& name) const {
    size_t i = 0;
    while (i < calls.size() && calls[i].name != name) ++i;
    return i;
  }
};

inline Trace parse(const std::string& text) {
  Trace t;
  std::stringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("--- ", 0) == 0) {
      t.signals.push_back(l.substr(4, l.find(' ', 4) - 4));
    } else if (l.rfind("+++ ", 0) == 0) {
      t.end = l.substr(4, l.size() >= 8 ? l.size() - 8 : 0);
    } else {
      // strace pads before " = ", and no return text holds one; arguments might.
      size_t open = l.find('(');
      size_t eq = l.rfind(" = ");
      if (open == std::string::npos || eq == std::string::npos || eq < open) {
        t.calls.push_back({"?", l, ""});
        continue;
      }
      size_t last = l.find_last_not_of(' ', eq);
      t.calls.push_back({l.substr(0, open), l.substr(open + 1, last - open - 1), l.substr(eq + 3)});
    }
  }
  return t;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A directory for the test's own files, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "process_test.XXXXXX").string();
    if (!mkdtemp(t.data())) detail::fail("mkdtemp");
    path = t;
  }
  TempDir(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A read-only view of an ELF64 file's headers.
struct Elf {
  std::string bytes;

  explicit Elf(std::string b) : bytes(std::move(b)) {
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64)
      throw std::runtime_error("not an ELF64 file");
    if (header().e_phoff + header().e_phnum * sizeof(Elf64_Phdr) > bytes.size() ||
        header().e_shoff + header().e_shnum * sizeof(Elf64_Shdr) > bytes.size())
      throw std::runtime_error("headers out of the file");
  }

  const Elf64_Ehdr& header() const { return *reinterpret_cast<const Elf64_Ehdr*>(bytes.data()); }
  std::vector<Elf64_Phdr> segments() const {
    std::vector<Elf64_Phdr> v(header().e_phnum);
    std::memcpy(v.data(), bytes.data() + header().e_phoff, v.size() * sizeof(Elf64_Phdr));
    return v;
  }
  std::vector<Elf64_Shdr> sections() const {
    std::vector<Elf64_Shdr> v(header().e_shnum);
    std::memcpy(v.data(), bytes.data() + header().e_shoff, v.size() * sizeof(Elf64_Shdr));
    return v;
  }
  // The zero-terminated text at `off` in section `table`.
  std::string text(const Elf64_Shdr& table, size_t off) const {
    if (off >= table.sh_size || table.sh_offset + table.sh_size > bytes.size()) return {};
    const char* s = bytes.data() + table.sh_offset + off;
    return std::string(s, strnlen(s, table.sh_size - off));
  }
  std::string sectionName(const Elf64_Shdr& s) const {
    return text(sections().at(header().e_shstrndx), s.sh_name);
  }

  // The file offset of the data of the symbol `name` from .symtab: its address mapped through the
  // section that holds it.
  size_t symbolOffset(const std::string& name) const {
    std::vector<Elf64_Shdr> sh = sections();
    for (const Elf64_Shdr& tab : sh) {
      if (tab.sh_type != SHT_SYMTAB || tab.sh_link >= sh.size()) continue;
      for (size_t i = 0; i < tab.sh_size / sizeof(Elf64_Sym); ++i) {
        Elf64_Sym s;
        std::memcpy(&s, bytes.data() + tab.sh_offset + i * sizeof s, sizeof s);
        if (text(sh[tab.sh_link], s.st_name) != name) continue;
        if (s.st_shndx == SHN_UNDEF || s.st_shndx >= sh.size())
          throw std::runtime_error(name + " is in no section");
        const Elf64_Shdr& in = sh[s.st_shndx];
        if (in.sh_type != SHT_PROGBITS || s.st_value < in.sh_addr ||
            s.st_value + s.st_size > in.sh_addr + in.sh_size)
          throw std::runtime_error(name + " has no bytes in the file");
        return in.sh_offset + (s.st_value - in.sh_addr);
      }
    }
    throw std::runtime_error("no symbol " + name);
  }
};

// An executable copy of `program` in `dir` with the 32-bit variable `symbol` set to `value`.
inline std::string patchedCopy(const std::string& program, const std::filesystem::path& dir,
                               const std::string& symbol, uint32_t value) {
  Elf elf(readFile(program));
  std::memcpy(elf.bytes.data() + elf.symbolOffset(symbol), &value, sizeof value);
  std::string path = (dir / (symbol + "=" + std::to_string(value))).string();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(elf.bytes.data(), static_cast<std::streamsize>(elf.bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  if (chmod(path.c_str(), 0755) != 0) detail::fail("chmod");
  return path;
}

} // namespace proc
