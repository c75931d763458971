// What the database tells a journal: every request that changed the world,
// called under the database lock right after the change, so that the calls
// come in the order the lock serialised the requests. A sink never throws
// and never calls the database back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/kalvern.hpp"
#include "database/world_budget.hpp"

namespace Kalvern::Database {

class Journal_Sink {
 public:
  virtual ~Journal_Sink() = default;
  // Add_Wopr registered `wopr` (as it stands in the registry) for `user`,
  // asked from the address `payer`.
  virtual void Wopr_Added(const Name_Text& user, const Wopr_Type& wopr,
                          const Share_Key& payer) noexcept = 0;
  // The record Wopr_Added would write for `wopr` as it is to stand in the
  // registry, made before the database lock is taken: it reads only its
  // arguments, and a WOPR of a million missiles takes long to write out.
  // Throws when it cannot be made (Wopr_Added then reports why).
  using Record = std::vector<std::uint8_t>;
  virtual Record Wopr_Record(const Name_Text& user, const Wopr_Type& wopr,
                             const Share_Key& payer) const = 0;
  // Appends a record that Wopr_Record made, as Wopr_Added would have.
  virtual void Append_Record(Record&& record) noexcept = 0;
  // Add_Missile armed `missile` (armed) or, unpaid, only moved the user's
  // WOPR to the end of the registry (not armed).
  virtual void Missile_Added(const Name_Text& user, const Missile_Type& missile, bool armed,
                             const Share_Key& payer) noexcept = 0;
  // Launch_All is about to launch the user's WOPR (the launch follows from
  // the world, so the request is all a replay needs).
  virtual void Launched(const Name_Text& user) noexcept = 0;
};

}  // namespace Kalvern::Database
