// How many new accounts each remote address may register: a bucket per
// address that holds up to `per_hour` registrations and fills again at
// `per_hour` an hour. Names cost nothing, so the names one address may bring
// are limited here. Thread safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "core/annotated_mutex.hpp"
#include "server/admission/address_key.hpp"

namespace Kalvern::Tolmane {

class Registration_Limit {
 public:
  using Clock = std::chrono::steady_clock;

  // 0: no limit.
  explicit Registration_Limit(std::uint32_t per_hour) : per_hour_(per_hour) {}

  // Takes one registration from `address`'s bucket at `now`: false, taking
  // nothing, when it is empty.
  bool Take(const Address_Key& address, Clock::time_point now = Clock::now());
  std::uint32_t Per_Hour() const { return per_hour_; }

 private:
  struct Bucket {
    double Left = 0;  // registrations it may still take
    Clock::time_point Filled;
  };
  // Drops the buckets that have filled up again: an address that has not
  // registered for an hour holds no memory.
  void Sweep(Clock::time_point now) REQUIRES(lock_);

  const std::uint32_t per_hour_;
  Mutex lock_;
  std::unordered_map<Address_Key, Bucket, Address_Key_Hash> buckets_ GUARDED_BY(lock_);
  std::size_t sweep_at_ GUARDED_BY(lock_) = 1024;
};

}  // namespace Kalvern::Tolmane
