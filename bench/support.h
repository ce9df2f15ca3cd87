// What the benchmark programs share: the main of a program whose rows share
// one set-up and, for the comparison programs, repetitions run interleaved,
// so a change in the machine's load falls on a row and the one it is held to
// alike, and a reporter that keeps each row's median and prints the ratios
// of row pairs against their goals.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarrix::bench {

struct Pair {
  const char* row;
  const char* base;
  double goal;
};

struct MainOptions {
  // Repetitions interleaved, for the programs that hold rows to each other.
  bool interleave = false;
  // The device client's package, started before the set-up, closed last.
  bool package = true;
  // Where the rows report; the console table when null.
  benchmark::BenchmarkReporter* reporter = nullptr;
  // Runs after the rows, before the tear-down: ratios and figures.
  std::function<void()> after;
  // Each row's median next to the one it is held to, after the console
  // table (with repetitions interleaved); instead of reporter and after.
  std::vector<Pair> ratios;
};

// The library's flags, the package, setup (its error ends the program with
// 1), the rows, then teardown (after a failed set-up too) before the
// package closes. main's exit code.
int Main(int argc, char** argv, const MainOptions& opts, const std::function<base::Status()>& setup,
         const std::function<void()>& teardown);

// The same over one environment object: made with new and set up by its
// Setup, torn down by its Teardown where it has one, then deleted.
template <class Env>
int Main(int argc, char** argv, Env*& env, const MainOptions& opts = {}) {
  return Main(
      argc, argv, opts,
      [&]() -> base::Status {
        env = new Env();
        return env->Setup();
      },
      [&] {
        if constexpr (requires { env->Teardown(); }) env->Teardown();
        delete env;
        env = nullptr;
      });
}

// benchmark::Initialize with interleaved repetitions; a later flag
// overrides. False when an argument is not the library's.
inline bool Initialize(int argc, char** argv) {
  // Kept for the program's life: the library may hold on to its arguments.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name != "median") continue;
      medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      byName_[r.run_name.str()] = r.GetAdjustedRealTime();
      for (const auto& [name, c] : r.counters) counters_[r.run_name.function_name][name] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of a row by its function name, or by its whole run name
  // (arguments and settings included); 0 when it did not run.
  double Median(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = byName_.find(name); it != byName_.end()) return it->second;
    return 0;
  }
  // The ratio of one counter's medians (a cost per unit, as CPU per MB) for
  // each pair of rows.
  void CounterRatios(const char* counter, const std::vector<Pair>& pairs) const {
    auto median = [&](const std::string& row) -> double {
      auto it = counters_.find(row);
      if (it == counters_.end()) return 0;
      auto c = it->second.find(counter);
      return c == it->second.end() ? 0 : c->second;
    };
    for (const Pair& p : pairs) {
      const double row = median(p.row), base = median(p.base);
      if (row <= 0 || base <= 0) continue;
      std::printf("%-22s %9.3f %s  %-22s %9.3f  ratio %.2fx (goal <= %gx)\n", p.row, row, counter,
                  p.base, base, row / base, p.goal);
    }
  }
  void Ratios(const std::vector<Pair>& pairs) const {
    for (const Pair& p : pairs) {
      const double row = Median(p.row), base = Median(p.base);
      if (row <= 0 || base <= 0) continue;
      std::printf("%-22s %9.3f ms  %-22s %9.3f ms  ratio %.2fx (goal <= %gx)\n", p.row, row,
                  p.base, base, row / base, p.goal);
    }
  }

 private:
  std::map<std::string, double> medians_, byName_;
  std::map<std::string, std::map<std::string, double>> counters_;
};

}  // namespace quarrix::bench
