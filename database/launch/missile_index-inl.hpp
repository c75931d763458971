// The blast searches of missile_index.hpp, templates over what is told of
// each missile reached; included by that header only.
#pragma once

#include <cstdint>

#include "database/launch/missile_index.hpp"

namespace Kalvern::Database {

template <class Reached>
void Missile_Index::Blast(const Blast_Threshold& blast, Reached reached) {
  Blast(
      blast, [](std::uint32_t) { return false; }, reached, nullptr);
}

template <class Stays, class Reached>
void Missile_Index::Blast(const Blast_Threshold& blast, Stays stays, Reached reached) {
  Blast(blast, stays, reached, nullptr);
}

template <class Stays, class Reached>
void Missile_Index::Blast(const Blast_Threshold& blast, Stays stays, Reached reached,
                          Stay_Marks* staying) {
  tree_.Blast(
      blast, staying,
      [&](std::uint32_t head) {
        if (head != None) __builtin_prefetch(&occupants_[head]);
      },
      // Whether the point, whose first occupant is `head`, is taken out.
      [&](std::uint32_t point, std::uint32_t head) {
        std::uint32_t o = head;
        while (o != None && stays(occupants_[o].entry)) o = occupants_[o].next;
        if (o == None) return false;
        for (o = head; o != None; o = occupants_[o].next) {
          const Occupant& who = occupants_[o];
          if (entries_[who.entry].wopr == nullptr) continue;
          reached(who.entry, who.place, Point_Handle{point});
        }
        return true;
      });
}

}  // namespace Kalvern::Database
