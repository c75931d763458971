// Write_Image as a launch calls it, once per destroyed missile: 10,000
// positions of random signed degrees, minutes and seconds written one after
// the other into a block of lines. CPU time per image is the figure to read.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/positions.hpp"

namespace Kalvern {
namespace {

constexpr int Positions = 10'000;

std::vector<Gps_Coordonates_Type> Random_Positions() {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> longitude(-180.0F, 180.0F);
  std::uniform_real_distribution<float> latitude(-90.0F, 90.0F);
  std::vector<Gps_Coordonates_Type> positions;
  positions.reserve(Positions);
  for (int i = 0; i < Positions; ++i) {
    positions.push_back(To_Gps(longitude(random), latitude(random)));
  }
  return positions;
}

void Write_Images(benchmark::State& state) {
  const auto positions = Random_Positions();
  std::vector<char> block(Positions * Image_Max_Bytes);
  for (auto _ : state) {
    char* out = block.data();
    for (const auto& position : positions) {
      out = Write_Image(out, position);
      *out++ = '\n';
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * Positions);
  state.counters["ns_per_image"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * Positions,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(Write_Images)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace Kalvern

BENCHMARK_MAIN();
