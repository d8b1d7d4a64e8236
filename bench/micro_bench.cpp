#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdint>
#include <string_view>

#include "cmd/quayc/client_downloader.h"
#include "util/core/file.h"
#include "util/scribe/logger.h"
#include "util/units/size.h"

namespace {

void BM_FormatFileSize(benchmark::State& state) {
  std::int64_t size = state.range(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(units::FormatFileSize(size));
  }
}
BENCHMARK(BM_FormatFileSize)->Arg(512)->Arg(3 << 20)->Arg(std::int64_t{5} << 40);

// The plan of a 1 GiB file for the given worker count (made once per pass).
void BM_GetRange(benchmark::State& state) {
  quayc::Downloader d("http://127.0.0.1/", "/dev/null", static_cast<std::int32_t>(state.range(0)),
                      0, 64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.getRange(std::int64_t{1} << 30));
  }
}
BENCHMARK(BM_GetRange)->Arg(2)->Arg(16);

// A call above the logger's threshold: one comparison, nothing formatted.
void BM_LogfDropped(benchmark::State& state) {
  auto [file, err] = core::File::Open("/dev/null", O_WRONLY);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const auto logger = scribe::New(file);
  std::int64_t n = 0;
  for (auto _ : state) {
    logger->Logf(5, "request %s error %d", "http://example.com/file", ++n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogfDropped);

// One whole line of the progress report, rendered with Init's time layout and
// written piece by piece to /dev/null.
void BM_LogfLineToFile(benchmark::State& state) {
  auto [file, err] = core::File::Open("/dev/null", O_WRONLY);
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const auto logger = scribe::New(file);
  logger->SetTimeFormat("[%m-%d %H:%M:%S.%L]");
  std::int64_t n = 0;
  for (auto _ : state) {
    logger->Logf(4, "downloaded[%s/%s, %.2f%%, %s/s],[%d]", "1.50MB", "3.00MB", 50.0, "1.00MB",
                 ++n);
  }
}
BENCHMARK(BM_LogfLineToFile);

// Takes every byte and keeps none, without a system call.
class discardWriter final : public core::Writer {
 public:
  core::IoResult Write(std::string_view bytes) override { return {bytes.size(), core::Error()}; }
};

// The same line with the writes left out: what rendering itself costs.
void BM_LogfLineToMemory(benchmark::State& state) {
  discardWriter out;
  const auto logger = scribe::New(out);
  logger->SetTimeFormat("[%m-%d %H:%M:%S.%L]");
  std::int64_t n = 0;
  for (auto _ : state) {
    logger->Logf(4, "downloaded[%s/%s, %.2f%%, %s/s],[%d]", "1.50MB", "3.00MB", 50.0, "1.00MB",
                 ++n);
  }
}
BENCHMARK(BM_LogfLineToMemory);

}  // namespace

BENCHMARK_MAIN();
