// Round-trip times of protocol requests, by kind, and their percentiles.
// Each client thread fills its own Latency_Log; the logs are merged at the
// end. Not thread safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Kalvern::Load {

enum class Request_Kind : std::uint8_t {
  Session_Start,  // connect to the LOGIN answer: includes the accept and the hand-over
  Wopr_Create,
  Wopr_Get,
  Missile_Create,
  Launch_All,
  Enemy_Get,
};
inline constexpr std::size_t Request_Kinds = 6;
const char* Name_Of(Request_Kind kind);

struct Percentiles {
  std::size_t Count = 0;
  double P50_Ms = 0.0;
  double P90_Ms = 0.0;
  double P99_Ms = 0.0;
  double Max_Ms = 0.0;
};

class Latency_Log {
 public:
  void Add(Request_Kind kind, std::chrono::steady_clock::duration round_trip);
  void Merge(const Latency_Log& other);
  // Every kind but Session_Start together, or one kind.
  Percentiles Of_Requests() const;
  Percentiles Of(Request_Kind kind) const;
  std::size_t Requests() const;

 private:
  std::array<std::vector<std::uint32_t>, Request_Kinds> microseconds_;
};

Percentiles Percentiles_Of(std::vector<std::uint32_t> microseconds);
// "n=1200 p50=1.2 ms p90=3.4 ms p99=9.9 ms max=12.0 ms"
std::string Image(const Percentiles& percentiles);

}  // namespace Kalvern::Load
