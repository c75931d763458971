/*
 * Turns the wall clock into time stamps, a missile's charge into a blast radius, sets and checks a
 * user's name and password, and refuses a WOPR charge that is negative, NaN or infinite.
 */
#include "core/records.hpp"

#include <sys/time.h>

#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace Kalvern {

Time_Stamp Clock_Stamp() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  const std::int64_t microseconds =
      static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + static_cast<std::int64_t>(now.tv_usec);
  // Seconds and microseconds from the Unix epoch become nanoseconds, then are shifted by
  // Epoch_Offset_Nanoseconds.
  return microseconds * 1000 - Epoch_Offset_Nanoseconds;
}

float Blast_Radius(double charge) {
  const double radius = charge * Charge_Factor;
  // A charge of 1e40 gives about 1.7e38 beyond float's largest value, so +infinity. A NaN fails
  // both tests and stays NaN.
  if (radius > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (radius < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(radius);
}

void Initialize(User_Type& user, const Name_Text& name) {
  user.Name = name;
}

void Set_Pass(User_Type& user, const Password_Text& pass) {
  user.Pass = pass;
}

bool Check_Pass(const User_Type& user, const Password_Text& pass) {
  return user.Pass == pass;
}

Wopr_Type::Wopr_Type() : First_Stamp(Clock_Stamp()), Second_Stamp(Clock_Stamp()) {}

void Set_Charge(Wopr_Type& wopr, double charge) {
  // A NaN fails both comparisons, so it is refused along with negatives and +infinity.
  if (!(charge >= 0.0 && charge <= std::numeric_limits<double>::max())) {
    throw Range_Error("WOPR charge out of range");
  }
  wopr.Charge = charge;
}

}  // namespace Kalvern
