/*
 * Keeps one token bucket per address. Take refills a bucket lazily from its last fill time and
 * spends one token from it. Sweep trims the map each time it reaches sweep_at_.
 */
#include "server/accounts/registration_limit.hpp"

#include <algorithm>

namespace Kalvern::Tolmane {
namespace {

constexpr double Seconds_Per_Hour = 3600.0;

}  // namespace

bool Registration_Limit::Take(const Address_Key& address, Clock::time_point now) {
  if (per_hour_ == 0) return true;
  const Mutex_Lock guard(lock_);
  const double full = per_hour_;
  // A new address starts with a full bucket, filled at `now`.
  auto [at, added] = buckets_.try_emplace(address, Bucket{full, now});
  Bucket& bucket = at->second;
  const double hours =
      std::chrono::duration<double>(now - bucket.Filled).count() / Seconds_Per_Hour;
  // Refills at per_hour_ an hour, capped at full. With 10 an hour, 2 left and 30 minutes gone: 2 +
  // 0.5 × 10 = 7. A `now` earlier than Filled adds nothing.
  bucket.Left = std::min(full, bucket.Left + std::max(0.0, hours) * full);
  bucket.Filled = std::max(bucket.Filled, now);
  if (bucket.Left < 1.0) return false;
  bucket.Left -= 1.0;
  if (added && buckets_.size() >= sweep_at_) Sweep(now);
  return true;
}

void Registration_Limit::Sweep(Clock::time_point now) {
  const double full = per_hour_;
  std::erase_if(buckets_, [&](const auto& entry) {
    const double hours =
        std::chrono::duration<double>(now - entry.second.Filled).count() / Seconds_Per_Hour;
    // A bucket that would be full by now is the same as a fresh one, so dropping it loses nothing.
    return entry.second.Left + hours * full >= full;
  });
  // Sweeping again once as many buckets more have come: amortised, a
  // registration costs one sweep step at most.
  sweep_at_ = std::max<std::size_t>(1024, 2 * buckets_.size());
}

}  // namespace Kalvern::Tolmane
