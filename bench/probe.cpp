// Measures whole runs of programs for bench/run:
//   probe alternate ROUNDS BASE PROG...  wall time of each run, BASE and each PROG in turn
//   probe anon PROG                      memory of PROG as it enters exit_group
// Every run gets an empty environment, /dev/null on standard output and standard error.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

char* empty_env[] = {nullptr};

// One run, from spawn to reaped; fails unless the program exits 0.
double timedRun(const char* prog, const posix_spawn_file_actions_t& fa) {
  char* argv[] = {const_cast<char*>(prog), nullptr};
  double t0 = now();
  pid_t pid;
  if (int e = posix_spawn(&pid, prog, &fa, nullptr, argv, empty_env); e != 0) {
    errno = e;
    die(prog);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) die("waitpid");
  double t = now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "probe: %s did not exit 0 (status %#x)\n", prog, status);
    std::exit(2);
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The machine's speed drifts over seconds, so each program is compared with a base run right next
// to it, A B B A A B ..., so that neither side always runs second, and no pair shares a run.
int alternate(int rounds, const std::vector<const char*>& progs) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  size_t n = progs.size();
  for (int i = 0; i < 50; ++i)
    for (const char* p : progs) (void)timedRun(p, fa);
  std::vector<std::vector<double>> times(n), ratios(n);
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 1; i < n; ++i) {
      double base = 0, t = 0;
      if (r % 2) {
        base = timedRun(progs[0], fa);
        t = timedRun(progs[i], fa);
      } else {
        t = timedRun(progs[i], fa);
        base = timedRun(progs[0], fa);
      }
      times[0].push_back(base);
      times[i].push_back(t);
      ratios[i].push_back(t / base);
    }
  }
  ratios[0].assign(1, 1.0);
  // name, median microseconds, median ratio to the base
  for (size_t i = 0; i < n; ++i)
    std::printf("%s %.2f %.4f\n", progs[i], median(times[i]) * 1e6, median(ratios[i]));
  return 0;
}

long field(const std::string& text, const char* name) {
  size_t at = text.find(name);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + std::strlen(name), nullptr, 10);
}

std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) die(path);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Stops the program at its entry to exit_group, when everything it touched is still mapped, and
// reads the kernel's account of its pages.
int anon(const char* prog) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    char* argv[] = {const_cast<char*>(prog), nullptr};
    execve(prog, argv, empty_env);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0); // the stop after execve
  if (!WIFSTOPPED(status)) {
    std::fprintf(stderr, "probe: %s did not start\n", prog);
    return 2;
  }
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0) die("ptrace");
    if (waitpid(pid, &status, 0) != pid) die("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      std::fprintf(stderr, "probe: %s ended before exit_group\n", prog);
      return 2;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
    user_regs_struct regs;
    ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    if (regs.orig_rax == SYS_exit_group) break;
  }
  std::string base = "/proc/" + std::to_string(pid);
  std::string rollup = slurp(base + "/smaps_rollup");
  std::string st = slurp(base + "/status");
  // anonymous kB, resident kB
  std::printf("%ld %ld\n", field(rollup, "\nAnonymous:"), field(st, "\nVmRSS:"));
  ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  waitpid(pid, &status, 0);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "alternate" && argc >= 5)
    return alternate(std::atoi(argv[2]), std::vector<const char*>(argv + 3, argv + argc));
  if (cmd == "anon" && argc == 3) return anon(argv[2]);
  std::fprintf(stderr, "usage: probe alternate ROUNDS BASE PROG... | probe anon PROG\n");
  return 2;
}
