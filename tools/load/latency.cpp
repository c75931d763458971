/*
 * Keeps each request kind's round trips as whole microseconds, in a vector of its own indexed by
 * the kind's enumerator value. Merge appends another log's vectors, and percentiles come from
 * sorting a copy and picking by nearest rank. Of_Requests and Requests pool every kind from index
 * 1 on, which leaves out Session_Start, the first enumerator.
 */
#include "tools/load/latency.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace Kalvern::Load {

const char* Name_Of(Request_Kind kind) {
  switch (kind) {
    case Request_Kind::Session_Start:
      return "session start";
    case Request_Kind::Wopr_Create:
      return "WOPR_CREATE";
    case Request_Kind::Wopr_Get:
      return "WOPR_GET";
    case Request_Kind::Missile_Create:
      return "MISSILE_CREATE";
    case Request_Kind::Launch_All:
      return "LAUNCH_ALL";
    case Request_Kind::Enemy_Get:
      return "ENEMY_GET";
  }
  // Reached only for a value outside the six enumerators, since each named kind returns above.
  return "?";
}

void Latency_Log::Add(Request_Kind kind, std::chrono::steady_clock::duration round_trip) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count();
  // Capped at the largest uint32_t, about 71.6 minutes, so the narrowing cast below cannot wrap.
  const auto capped = std::min<std::int64_t>(us, std::numeric_limits<std::uint32_t>::max());
  microseconds_[static_cast<std::size_t>(kind)].push_back(static_cast<std::uint32_t>(capped));
}

void Latency_Log::Merge(const Latency_Log& other) {
  for (std::size_t i = 0; i < Request_Kinds; ++i) {
    microseconds_[i].insert(microseconds_[i].end(), other.microseconds_[i].begin(),
                            other.microseconds_[i].end());
  }
}

Percentiles Latency_Log::Of_Requests() const {
  std::vector<std::uint32_t> all;
  for (std::size_t i = 1; i < Request_Kinds; ++i) {
    all.insert(all.end(), microseconds_[i].begin(), microseconds_[i].end());
  }
  return Percentiles_Of(std::move(all));
}

Percentiles Latency_Log::Of(Request_Kind kind) const {
  return Percentiles_Of(microseconds_[static_cast<std::size_t>(kind)]);
}

std::size_t Latency_Log::Requests() const {
  std::size_t count = 0;
  for (std::size_t i = 1; i < Request_Kinds; ++i) count += microseconds_[i].size();
  return count;
}

// Takes its vector by value so the sort reorders a copy; an empty one yields Count 0 with every
// time at 0.
Percentiles Percentiles_Of(std::vector<std::uint32_t> microseconds) {
  Percentiles result;
  result.Count = microseconds.size();
  if (microseconds.empty()) return result;
  std::sort(microseconds.begin(), microseconds.end());
  // Nearest rank.
  const auto at = [&](double fraction) {
    // The rank is floor(fraction times count): with 200 samples p99 picks index 198, and with 10
    // samples it picks index 9, the largest.
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(microseconds.size()));
    return microseconds[std::min(rank, microseconds.size() - 1)] / 1000.0;
  };
  result.P50_Ms = at(0.50);
  result.P90_Ms = at(0.90);
  result.P99_Ms = at(0.99);
  result.Max_Ms = microseconds.back() / 1000.0;
  return result;
}

std::string Image(const Percentiles& percentiles) {
  char text[160];
  std::snprintf(text, sizeof text, "n=%zu p50=%.2f ms p90=%.2f ms p99=%.2f ms max=%.2f ms",
                percentiles.Count, percentiles.P50_Ms, percentiles.P90_Ms, percentiles.P99_Ms,
                percentiles.Max_Ms);
  return text;
}

}  // namespace Kalvern::Load
