// The platform layer in process: print against the bare system call it ends in, and print under
// contention against the C library's fprintf, with the contended output checked for torn lines.
#include "platform/stderr.h"
#include "platform/sys.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

const char name[] = "world";

namespace {

void BM_Print(benchmark::State& state) {
  uint32_t x = 42;
  for (auto _ : state) rt::print<"{d} {s}\n">(x, rt::text<name>);
}

void BM_RawWritev(benchmark::State& state) {
  static const char line[] = "42 world\n";
  sys::Iovec v{line, sizeof line - 1};
  for (auto _ : state) (void)sys::writev(2, &v, 1);
}

// Each thread writes its own number, so that a line torn or merged by another thread's shows.
std::atomic<uint64_t> print_lines{0}, fprintf_lines{0};
constexpr uint32_t print_base = 100, fprintf_base = 200;
constexpr int threads = 8;

void BM_PrintContended(benchmark::State& state) {
  uint32_t id = print_base + static_cast<uint32_t>(state.thread_index());
  for (auto _ : state) rt::print<"{d} {s}\n">(id, rt::text<name>);
  print_lines += state.iterations();
  state.SetItemsProcessed(state.iterations());
}

void BM_FprintfContended(benchmark::State& state) {
  unsigned id = fprintf_base + static_cast<unsigned>(state.thread_index());
  for (auto _ : state) std::fprintf(stderr, "%u %s\n", id, name);
  fprintf_lines += state.iterations();
  state.SetItemsProcessed(state.iterations());
}

constexpr int reps = 10;
BENCHMARK(BM_Print)->MinTime(0.05)->Repetitions(reps);
BENCHMARK(BM_RawWritev)->MinTime(0.05)->Repetitions(reps);
BENCHMARK(BM_PrintContended)->Threads(threads)->UseRealTime()->MinTime(0.05)->Repetitions(reps);
BENCHMARK(BM_FprintfContended)->Threads(threads)->UseRealTime()->MinTime(0.05)->Repetitions(reps);

// Keeps the medians of the repetitions for the summary, and shows everything as usual.
struct Recorder : benchmark::ConsoleReporter {
  Recorder() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> time, rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      time[r.run_name.function_name] = r.GetAdjustedRealTime();
      auto c = r.counters.find("items_per_second");
      if (c != r.counters.end()) rate[r.run_name.function_name] = c->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void redirectStderr(int fd) {
  std::fflush(stderr);
  if (dup2(fd, 2) != 2) {
    std::perror("dup2");
    std::exit(2);
  }
}

// Every line must be one whole line of one writer; the counts must match what the threads wrote.
bool checkLines(int fd, FILE* report) {
  off_t size = lseek(fd, 0, SEEK_END);
  std::string text(static_cast<size_t>(size), '\0');
  if (pread(fd, text.data(), text.size(), 0) != size) return false;
  uint64_t seen_print = 0, seen_fprintf = 0, bad = 0;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    unsigned v = 0;
    char rest[8] = {};
    int n = 0;
    if (line.size() == 9 && std::sscanf(line.c_str(), "%3u %7s%n", &v, rest, &n) == 2 && n == 9 &&
        std::strcmp(rest, name) == 0) {
      if (v >= print_base && v < print_base + threads) {
        ++seen_print;
        continue;
      }
      if (v >= fprintf_base && v < fprintf_base + threads) {
        ++seen_fprintf;
        continue;
      }
    }
    if (bad++ < 5) std::fprintf(report, "  torn line: \"%s\"\n", line.c_str());
  }
  std::fprintf(report,
               "contended output: %llu print lines (%llu written), %llu fprintf lines (%llu "
               "written), %llu torn\n",
               static_cast<unsigned long long>(seen_print),
               static_cast<unsigned long long>(print_lines.load()),
               static_cast<unsigned long long>(seen_fprintf),
               static_cast<unsigned long long>(fprintf_lines.load()),
               static_cast<unsigned long long>(bad));
  return bad == 0 && seen_print == print_lines && seen_fprintf == fprintf_lines;
}

} // namespace

int main(int argc, char** argv) {
  // Repetitions of the benchmarks compared with each other run shuffled together, so that a
  // drift in the machine's speed falls on both.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

  FILE* report = fdopen(dup(2), "w");
  setvbuf(report, nullptr, _IOLBF, 0);
  Recorder rec;
  // Standard error is the benchmarks' output file: the context goes with the results instead.
  rec.SetErrorStream(&std::cout);

  int null = open("/dev/null", O_WRONLY);
  redirectStderr(null);
  benchmark::RunSpecifiedBenchmarks(&rec, "^BM_(Print|RawWritev)/");

  char path[] = "/tmp/platform_bench.XXXXXX";
  int out = mkstemp(path);
  if (out < 0 || unlink(path) != 0) {
    std::perror("mkstemp");
    return 2;
  }
  redirectStderr(out);
  benchmark::RunSpecifiedBenchmarks(&rec, "Contended");
  redirectStderr(null);
  bool whole = checkLines(out, report);
  close(out);

  double ratio = rec.time["BM_Print"] / rec.time["BM_RawWritev"];
  double contended = rec.rate["BM_PrintContended"] / rec.rate["BM_FprintfContended"];
  std::printf("\nprint / raw writev time: %.3f (target <= 1.05) %s\n", ratio,
              ratio <= 1.05 ? "met" : "MISSED");
  std::printf("contended lines/s: print %.0f, fprintf %.0f, ratio %.3f (target >= 1) %s\n",
              rec.rate["BM_PrintContended"], rec.rate["BM_FprintfContended"], contended,
              contended >= 1 ? "met" : "MISSED");
  std::printf("contended lines whole: %s\n", whole ? "yes" : "NO");
  benchmark::Shutdown();
  return whole ? 0 : 1;
}
