/*
 * Number_Source hands out numbers under one mutex, reusing given-back ones last in, first out,
 * before counting up from zero.
 */
#include "database/launch/paged_pool.hpp"

namespace Kalvern::Database {

std::uint32_t Number_Source::Take(std::uint32_t limit) {
  const std::lock_guard guard(mutex_);
  if (!given_back_.empty()) {
    const std::uint32_t number = given_back_.back();
    given_back_.pop_back();
    return number;
  }
  // With limit 3 and nothing given back, calls yield 0, 1, 2, then throw.
  if (next_ >= limit) throw Range_Error("missile index full");
  return next_++;
}

void Number_Source::Give_Back(std::uint32_t number) noexcept {
  try {
    const std::lock_guard guard(mutex_);
    given_back_.push_back(number);
  } catch (...) {
    // Lost for good: one number fewer to hand out.
  }
}

}  // namespace Kalvern::Database
