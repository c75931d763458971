// Counters, gauges and duration histograms that any layer updates from any
// thread without a lock, and that a reader (the metrics endpoint) reads at
// any time. Every update is one or two relaxed atomic operations: readers see
// each value whole, but not the values of one moment together. Thread safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Kalvern {

// Only goes up.
class Counter {
 public:
  void Add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Goes up and down.
class Gauge {
 public:
  void Set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void Add(std::int64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Durations counted into fixed buckets (upper bounds in seconds), with their
// sum kept exactly in nanoseconds.
class Duration_Histogram {
 public:
  // Upper bounds of the finite buckets, in increasing order; one more bucket
  // takes everything above the last.
  static constexpr std::array<double, 12> Bounds = {
      0.000'01, 0.000'05, 0.000'1, 0.000'5, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0};

  struct Reading {
    // Observations at or below each bound, then the whole count.
    std::array<std::uint64_t, Bounds.size() + 1> Cumulative{};
    double Sum_Seconds = 0.0;
    std::uint64_t Count() const { return Cumulative.back(); }
  };

  void Observe(std::chrono::nanoseconds duration);
  // The count is the sum of the buckets read, so it always equals the last
  // cumulative bucket even while others observe.
  Reading Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, Bounds.size() + 1> buckets_{};
  std::atomic<std::int64_t> sum_nanoseconds_{0};
};

}  // namespace Kalvern
