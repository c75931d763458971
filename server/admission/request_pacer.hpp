// Paces the requests of each remote address, all its sessions together: a
// session whose address has asked more than its rate lately waits before it
// serves the request, so the client sees its answers come more slowly and
// never an error. The rate is in request units per second; a request costs
// the units Request_Cost gives. A short burst goes through unpaced. Thread
// safe: every session books through the one pacer.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "core/annotated_mutex.hpp"
#include "core/records.hpp"
#include "server/admission/address_key.hpp"

namespace Kalvern::Tolmane {

// The units a request costs: the answers of WOPR_GET and ENEMY_GET run to
// hundreds of kilobytes, so each counts as ten.
std::uint32_t Request_Cost(Command_Type command);

class Request_Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  // Units an address may send at once before pacing begins.
  static constexpr std::uint32_t Burst_Units = 50;

  // `per_second` units per second and address; 0: no pacing at all.
  explicit Request_Pacer(std::uint32_t per_second);

  // Books `cost` units for `address` at `now`; answers how long the request
  // must wait before it is served (zero within the rate).
  Clock::duration Book(const Address_Key& address, std::uint32_t cost, Clock::time_point now);

 private:
  // Forgets the addresses that have caught up, when the table has grown.
  void Forget_Caught_Up(Clock::time_point now) REQUIRES(lock_);

  std::uint32_t per_second_;
  Clock::duration unit_{};
  Mutex lock_;
  // Per address, when its booked units will have been paid off.
  std::unordered_map<Address_Key, Clock::time_point, Address_Key_Hash> paid_off_ GUARDED_BY(lock_);
  std::size_t next_sweep_ GUARDED_BY(lock_) = 1024;
};

}  // namespace Kalvern::Tolmane
