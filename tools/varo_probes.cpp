// Runs the read-only health check once and prints its fifteen records, one JSON object a line.
#include <cstdio>

#include "performance/diagnostics.hpp"
#include "performance/process_tuning.hpp"

int main() {
  namespace perf = varo::performance;
  const auto identity = perf::auto_mode::find_varo_process();
  for (const auto& r : perf::diagnostics::run_probes(identity)) {
    const std::string line = perf::diagnostics::probe_json(r).dump();
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
