#include <benchmark/benchmark.h>

#include <cstdint>

#include "util/units/size.h"

namespace {

void BM_FormatFileSize(benchmark::State& state) {
  std::int64_t size = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(units::FormatFileSize(size));
  }
}
BENCHMARK(BM_FormatFileSize)->Arg(512)->Arg(3 << 20)->Arg(std::int64_t{5} << 40);

}  // namespace

BENCHMARK_MAIN();
