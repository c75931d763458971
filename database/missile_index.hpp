// The missiles standing in the registry, by position, kept from one operation
// to the next: a launch asks it for what each blast reaches instead of going
// through every missile of the world, and each change to the registry costs
// the index what changed (the missiles appended, or a list changed otherwise
// indexed anew). Not thread safe: the database lock guards it.
//
// Missiles at equal prepared positions share one point, so one verdict per
// blast. The points live in segments, each a Blast_Index over the points
// indexed together; a new segment is merged with the last ones while they are
// no more than twice its size, so there are few segments and each missile is
// rebuilt a few times in all. A missile gone (fired, destroyed, its WOPR gone)
// stays in its segment, skipped, until the gone ones outnumber the standing
// ones and everything is rebuilt from what still stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "blast_index.hpp"
#include "blast_threshold.hpp"
#include "kalvern.hpp"
#include "position_groups.hpp"
#include "wopr_manager.hpp"

namespace Kalvern::Database {

class Missile_Index {
 public:
  static constexpr std::uint32_t None = std::numeric_limits<std::uint32_t>::max();

  // `tolerated` gone missiles beyond the standing ones are kept in the
  // segments before everything is rebuilt.
  explicit Missile_Index(std::size_t tolerated = 65536);
  ~Missile_Index();
  Missile_Index(const Missile_Index&) = delete;
  Missile_Index& operator=(const Missile_Index&) = delete;

  // Brings the WOPR's missiles up to date. On a failure (storage) the index
  // is left empty, to be built again by the next Sync, and the failure goes on.
  void Update(const Wopr_Type& wopr);
  // Updates every WOPR of the registry and forgets those no longer in it.
  void Sync(const Wopr_Manager& woprs);
  // Forgets the WOPR, before it goes away.
  void Forget(const Wopr_Type& wopr) noexcept;
  // Forgets the WOPR as Forget does but keeps what its missiles' slots were,
  // for Hand_Over; answers its entry, None when it was not indexed.
  std::uint32_t Detach(const Wopr_Type& wopr) noexcept;

  // Where a missile stands in the index.
  struct Point_Handle {
    std::uint32_t segment;
    std::uint32_t place;
  };
  // A missile whose position a blast took out of the index after its WOPR
  // had been destroyed: `place` in that WOPR's list, and its point.
  struct Displaced {
    std::uint32_t place;
    Point_Handle point;
    friend bool operator<(const Displaced& left, const Displaced& right) {
      return left.place < right.place;
    }
  };
  // Missiles of a detached entry that another WOPR took over: `taken` are
  // their places in the detached WOPR's list, in increasing order;
  // `displaced` (in increasing order of place too) those of its missiles
  // whose points blasts took out: the points of those taken stand again.
  struct Block {
    std::uint32_t entry;
    std::vector<std::uint32_t> taken;
    std::vector<Displaced> displaced;
  };
  // The WOPR's list is now the missiles of each block in turn, then missiles
  // from no block. The blocks' missiles stay where they are in the index and
  // become the WOPR's (a launcher capturing a million missiles does not index
  // them again); the others are indexed. On a failure the index is left empty.
  void Hand_Over(const Wopr_Type& wopr, const std::vector<Block>& blocks);
  // Forgets everything.
  void Clear() noexcept;

  // How many of the WOPR's missiles Update would index.
  std::size_t Behind(const Wopr_Type& wopr) const;
  // The entry of a WOPR indexed as it stands, None when it is not.
  std::uint32_t Entry_Of(const Wopr_Type& wopr) const;
  // How many entries there are: entries are numbered below it.
  std::size_t Entries() const { return entries_.size(); }
  // False when some missile of the entry's WOPR stands where the blast test
  // fails; those missiles are not indexed.
  bool Testable(std::uint32_t entry) const { return entries_[entry].testable; }

  // Calls reached(entry, index, point) for every missile indexed that the
  // blast reaches, `index` being its place in its WOPR's list, and takes the
  // positions reached out of the index: the launch that reached them leaves
  // nothing standing there (it destroys the missiles, its own were fired),
  // except the missiles its launcher captured, which Hand_Over puts back.
  template <class Reached>
  void Blast(const Blast_Threshold& blast, Reached reached) {
    for (std::uint32_t s = 0; s < segments_.size(); ++s) {
      Segment* segment = segments_[s].get();
      segment->index.Blast(blast, [&](std::uint32_t place) {
        for (const Slot& slot : segment->groups.At(place)) {
          const Slot at = Resolve(slot);
          const Entry& entry = entries_[at.entry];
          if (entry.wopr == nullptr) continue;
          const std::uint32_t index = entry.now[at.slot];
          if (index != None) reached(at.entry, index, Point_Handle{s, place});
        }
      });
    }
  }

  // The WOPR's list lost the missiles flagged in `lost` (by their place
  // before) and holds the others, in their order. Allocates nothing.
  void Compacted(const Wopr_Type& wopr, const std::vector<char>& lost) noexcept;

  struct Counts {
    std::size_t points = 0;     // in all segments, standing or not
    std::size_t occupants = 0;  // missiles in all segments, gone or not
    std::size_t standing = 0;   // missiles indexed that still stand
    std::size_t segments = 0;
  };
  Counts Count() const;

 private:
  struct Slot {
    std::uint32_t entry;
    std::uint32_t slot;
  };
  using Segment = Indexed_Groups<Slot>;
  // A WOPR's list as indexed: slot k is its k-th missile seen, now at
  // now[k] in the list, or None once gone (or never indexed: see testable).
  struct Entry {
    const Wopr_Type* wopr = nullptr;  // null once forgotten
    std::uint64_t version = 0;        // of the list indexed
    std::size_t known = 0;            // missiles of the list seen
    std::vector<std::uint32_t> now;   // one slot per missile indexed
    std::size_t standing = 0;
    bool testable = true;
    std::uint64_t seen = 0;  // the last Sync that saw it
    // Once handed over, slot k is slot base + k of the entry `forward`.
    std::uint32_t forward = None;
    std::uint32_t base = 0;
  };

  // Whether the entry saw this list as it is now or shorter: the same
  // version, and no more missiles than it holds.
  static bool Saw(const Entry& entry, const Weapon_Manager& missiles) {
    return entry.version == missiles.Version() && entry.known <= missiles.size();
  }

  // Where a slot's missile is described now, following hand-overs.
  Slot Resolve(Slot at) const {
    while (entries_[at.entry].forward != None) {
      at.slot += entries_[at.entry].base;
      at.entry = entries_[at.entry].forward;
    }
    return at;
  }

  void Update_Unguarded(const Wopr_Type& wopr);
  // A new entry for the WOPR's list as it stands, none of its missiles seen.
  std::uint32_t New_Entry(const Wopr_Type& wopr);
  // Indexes the missiles of the entry's list from its slot count on.
  void Index_From(std::uint32_t entry, const Weapon_Manager& missiles);
  void Kill(Entry& entry) noexcept;
  void Add_Segment(Position_Groups<Slot>& groups);
  // Builds segments [first, end) again as one, from their standing missiles;
  // `renumber`, when given, maps old entries to new.
  void Merge(std::size_t first, const std::vector<std::uint32_t>* renumber = nullptr);
  // Everything again, once the gone outnumber what stands.
  void Tidy();

  std::vector<Entry> entries_;
  std::unordered_map<const Wopr_Type*, std::uint32_t> by_wopr_;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::size_t occupants_ = 0;
  std::size_t standing_ = 0;
  std::size_t dead_entries_ = 0;
  std::uint64_t sync_ = 0;
  std::size_t tolerated_;
};

}  // namespace Kalvern::Database
