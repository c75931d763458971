/*
 * Sorts each duration into its histogram bucket and reads the buckets back as running totals,
 * using relaxed atomics only, so no lock is taken.
 */
#include "core/metric_instruments.hpp"

#include <algorithm>

namespace Kalvern {

void Duration_Histogram::Observe(std::chrono::nanoseconds duration) {
  const std::int64_t nanoseconds = std::max<std::int64_t>(0, duration.count());
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  // The first bucket whose bound is at or above the duration.
  const auto bound = std::lower_bound(Bounds.begin(), Bounds.end(), seconds);
  buckets_[static_cast<std::size_t>(bound - Bounds.begin())].fetch_add(1,
                                                                       std::memory_order_relaxed);
  sum_nanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
}

Duration_Histogram::Reading Duration_Histogram::Read() const {
  Reading reading;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    reading.Cumulative[i] = running;
  }
  reading.Sum_Seconds = static_cast<double>(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return reading;
}

}  // namespace Kalvern
