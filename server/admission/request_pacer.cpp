#include "server/admission/request_pacer.hpp"

#include <algorithm>

namespace Kalvern::Tolmane {

std::uint32_t Request_Cost(Command_Type command) {
  return command == Command_Type::WOPR_GET || command == Command_Type::ENEMY_GET ? 10 : 1;
}

Request_Pacer::Request_Pacer(std::uint32_t per_second)
    : per_second_(per_second),
      unit_(per_second == 0 ? Clock::duration::zero()
                            : std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(1.0 / per_second))) {}

Request_Pacer::Clock::duration Request_Pacer::Book(const Address_Key& address, std::uint32_t cost,
                                                   Clock::time_point now) {
  if (per_second_ == 0) return Clock::duration::zero();
  const Mutex_Lock guard(lock_);
  // The address's debt in time: what it booked, this request included, paid
  // off at the rate. A request waits until that debt is within the burst.
  Clock::time_point& paid_off = paid_off_[address];
  paid_off = std::max(paid_off, now) + unit_ * cost;
  const Clock::time_point start = paid_off - unit_ * Burst_Units;
  if (paid_off_.size() >= next_sweep_) Forget_Caught_Up(now);
  return std::max(Clock::duration::zero(), start - now);
}

void Request_Pacer::Forget_Caught_Up(Clock::time_point now) {
  std::erase_if(paid_off_, [&](const auto& entry) { return entry.second <= now; });
  // Sweeps stay rare however many addresses are in debt at once.
  next_sweep_ = std::max<std::size_t>(1024, 2 * paid_off_.size());
}

}  // namespace Kalvern::Tolmane
