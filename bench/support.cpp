/*
 * Drives a benchmark program from its flags to its exit code, with a request for ratios turned
 * into a second call of the same function that runs the rows through a local reporter.
 */
#include "bench/support.h"

#include <memory>

#include "internal/admincore/startup.h"

namespace quarrix::bench {

int Main(int argc, char** argv, const MainOptions& opts, const std::function<base::Status()>& setup,
         const std::function<void()>& teardown) {
  if (!opts.ratios.empty()) {
    Reporter ratios;
    MainOptions with = opts;
    // Without this the inner call would take this branch again and never reach the rows.
    with.ratios.clear();
    with.interleave = true;
    with.reporter = &ratios;
    with.after = [&] { ratios.Ratios(opts.ratios); };
    return Main(argc, argv, with, setup, teardown);
  }
  if (opts.interleave) {
    if (!Initialize(argc, argv)) return 1;
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  }
  std::unique_ptr<admincore::Package> package;
  if (opts.package) {
    auto started = admincore::Start();
    if (!started) {
      std::fprintf(stderr, "start: %s\n", started.error().Message().c_str());
      return 1;
    }
    package = std::move(*started);
  }
  if (auto st = setup(); !st) {
    std::fprintf(stderr, "set-up: %s\n", st.error().Message().c_str());
    // setup may have stopped halfway, so teardown has to cope with partly built state.
    teardown();
    return 1;
  }
  if (opts.reporter) {
    benchmark::RunSpecifiedBenchmarks(opts.reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  if (opts.after) opts.after();
  teardown();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quarrix::bench
