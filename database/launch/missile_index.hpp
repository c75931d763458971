// The missiles standing in the registry, by position, kept from one operation
// to the next: a launch asks it for what each blast reaches instead of going
// through every missile of the world. Every change costs the index what
// changed, at once: a missile armed goes in at the depth of the tree, a list
// changed otherwise is indexed anew, missiles gone leave; nothing is ever
// merged or rebuilt whole. Not thread safe: the database lock guards it.
//
// The positions stand in a Missile_Tree (missile_tree.hpp), one point for
// missiles at equal prepared positions, so one verdict per blast. The index
// keeps what the tree does not know: each WOPR's list as indexed (an entry),
// its missiles' records (an occupant each, chained at its point), and what a
// launch does to them: entries detached from WOPRs destroyed, and handed over
// to the launcher that captured their missiles. The records of missiles gone
// are freed as they go.
//
// Indexing a long list is mostly work on the list alone (preparing positions,
// ordering them along the tree): Prepare does it apart, before the database
// lock is taken. A list of Part_From missiles or more is built there into an
// index of its own, its records numbered as this one numbers them and kept in
// pages (paged_pool.hpp), so that under the lock it joins by handing over its
// pages and its tree's root: what it costs there grows with its pages, not
// its missiles. The tree then searches that part beside its main tree until
// each request that changes the index has moved a slice of it in
// (Fold_In_Parts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/kalvern.hpp"
#include "database/launch/blast_threshold.hpp"
#include "database/launch/missile_tree.hpp"
#include "database/launch/paged_pool.hpp"
#include "database/wopr_manager.hpp"

namespace Kalvern::Database {

class Missile_Index {
 public:
  static constexpr std::uint32_t None = Missile_Tree::None;

  // Lists this long are prepared as a part of their own.
  static constexpr std::size_t Part_From = 64;

  // `part_from`: another threshold for parts (tests use small ones).
  // Allocates nothing: a launch makes one for itself before it can fail
  // safely.
  explicit Missile_Index(std::size_t part_from = Part_From);
  ~Missile_Index();
  Missile_Index(const Missile_Index&) = delete;
  Missile_Index& operator=(const Missile_Index&) = delete;

  // A list's missiles prepared for the index without it, so that indexing
  // a long list costs the index only the putting in.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    std::size_t size() const { return part_ != nullptr ? part_size_ : group_of_.size(); }

   private:
    friend class Missile_Index;
    // A long list, indexed in an index of its own as entry `part_entry_`.
    std::unique_ptr<Missile_Index> part_;
    std::uint32_t part_entry_ = None;
    std::size_t part_size_ = 0;
    // Positions, one per group of equal ones, in the tree's order.
    std::vector<Missile_Tree::Prepared> groups_;
    std::vector<std::uint32_t> group_of_;  // per missile; None when not testable
  };
  // Prepares `missiles` for Update. Reads nothing that changes, so it runs
  // before the database lock is taken, beside any operation on the index.
  // The batch must not outlive the index. Throws only for want of storage
  // (or of numbers).
  Batch Prepare(const Weapon_Manager& missiles) const;

  // Brings the WOPR's missiles up to date. On a failure (storage) the index
  // is left empty, to be built again by the next Sync, and the failure goes on.
  void Update(const Wopr_Type& wopr);
  // The same for a WOPR the index does not know, with its whole list
  // prepared as `batch` by this index's Prepare.
  void Update(const Wopr_Type& wopr, Batch batch);
  // Moves up to `points` points of the parts into the main tree, the
  // smallest part first. On a failure (storage) the index is left empty.
  void Fold_In_Parts(std::size_t points);
  // Trees searched by a blast: the main one and the parts not yet folded in.
  std::size_t Roots() const { return tree_.Roots(); }
  // Updates every WOPR of the registry and forgets those no longer in it.
  void Sync(const Wopr_Manager& woprs);
  // Forgets the WOPR, before it goes away.
  void Forget(const Wopr_Type& wopr) noexcept;
  // Forgets the WOPR as Forget does but keeps its missiles for Hand_Over;
  // answers its entry, None when it was not indexed.
  std::uint32_t Detach(const Wopr_Type& wopr) noexcept;

  // Where a missile stands in the index.
  struct Point_Handle {
    std::uint32_t point;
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
  // them again); the blocks' other missiles leave; the others are indexed.
  // On a failure the index is left empty.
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
  void Blast(const Blast_Threshold& blast, Reached reached);
  // The same, except for positions where only missiles of entries for which
  // stays(entry) is true stand (missiles the launcher captured earlier in the
  // launch): those are left standing, untold, instead of being taken out now
  // and put back by Hand_Over. stays must answer alike throughout a blast.
  template <class Stays, class Reached>
  void Blast(const Blast_Threshold& blast, Stays stays, Reached reached);
  // The points found staying during one launch, so that later blasts pass
  // them by (neither their verdicts nor their missiles), and a leaf where
  // all of them stay is not searched at all. stays must keep answering true
  // for an entry once it did.
  using Stay_Marks = Missile_Tree::Stay_Marks;
  // Marks for the blasts of one launch, none set.
  Stay_Marks Begin_Staying() { return tree_.Begin_Staying(); }
  template <class Stays, class Reached>
  void Blast(const Blast_Threshold& blast, Stays stays, Reached reached, Stay_Marks* staying);

  // The WOPR's list lost the missiles at the places `lost` (increasing, as
  // they were) and holds the others, in their order. Costs the missiles from
  // the first lost on.
  void Compacted(const Wopr_Type& wopr, const std::vector<std::uint32_t>& lost) noexcept;

  struct Counts {
    std::size_t points = 0;     // standing in the tree
    std::size_t occupants = 0;  // missiles indexed
    std::size_t nodes = 0;      // of the tree, leaves included
    std::size_t roots = 0;      // the main tree and the parts not folded in
  };
  Counts Count() const;
  // Whether the tree is (Missile_Tree::Consistent) and every missile's
  // record agrees with its entry: for tests.
  bool Consistent() const;

 private:
  // A missile indexed: its entry, its place in the entry's list, and the
  // other missiles at its point, in a list whose first names the point in
  // `prev` (with Head set) and is the point's head in the tree.
  static constexpr std::uint32_t Head = Missile_Tree::Point_Limit;
  struct Occupant {
    std::uint32_t entry;  // None when free
    std::uint32_t place;
    std::uint32_t next;  // the next free occupant when free
    std::uint32_t prev;
  };
  // A WOPR's list as indexed: the occupant of each missile by its place in
  // the list, None for a missile not indexed (see testable).
  struct Entry {
    const Wopr_Type* wopr = nullptr;  // null once forgotten or detached
    std::uint64_t version = 0;        // of the list indexed
    std::vector<std::uint32_t> occupant;
    bool testable = true;
    bool detached = false;
    bool held = false;       // its number is ours (live, a part's, or free)
    std::uint64_t seen = 0;  // the last Sync that saw it
    std::uint32_t next_free = None;
    std::uint32_t next_detached = None;
  };

  // Whether the entry saw this list as it is now or shorter.
  static bool Saw(const Entry& entry, const Weapon_Manager& missiles) {
    return entry.version == missiles.Version() && entry.occupant.size() <= missiles.size();
  }

  // Shared by an index and the parts it prepares.
  struct Numbers {
    Number_Source entries;
    Number_Source occupant_pages;
    Missile_Tree::Numbers tree;
  };
  Missile_Index(Numbers& numbers, std::size_t part_from);

  // A list's missiles grouped by position, in the tree's order, from `first` on.
  static Batch Prepare_Groups(const Weapon_Manager& missiles, std::size_t first);
  void Update_Unguarded(const Wopr_Type& wopr);
  // An entry for the WOPR (none: a part's, mapped when it joins).
  std::uint32_t New_Entry(const Wopr_Type* wopr);
  // The part's tree and records join the index as the WOPR's.
  void Adopt(const Wopr_Type& wopr, Missile_Index& part, std::uint32_t entry);
  // Indexes the entry's list from its known missiles on.
  void Index_From(std::uint32_t entry, const Weapon_Manager& missiles);
  void Index_Batch(std::uint32_t entry, const Batch& batch);
  // Frees the entry and whatever it held.
  void Kill(std::uint32_t entry) noexcept;
  // Frees the entries detached and not handed over.
  void Kill_Detached() noexcept;

  std::uint32_t New_Occupant(std::uint32_t entry, std::uint32_t place, std::uint32_t point);
  // Frees the occupant, and its point when no other missile stands there.
  void Free_Occupant(std::uint32_t occupant) noexcept;

  std::size_t part_from_;
  Numbers own_numbers_;  // an index's; a part uses its index's
  Numbers* numbers_;
  // By number; numbers not ours stand free. Numbers freed stay ours (in
  // the list from free_entry_), so that freeing never allocates.
  std::vector<Entry> entries_;
  std::uint32_t free_entry_ = None;
  std::uint32_t detached_ = None;  // chained through next_detached
  std::unordered_map<const Wopr_Type*, std::uint32_t> by_wopr_;
  Paged_Pool<Occupant> occupants_;
  std::uint32_t free_occupant_ = None;
  std::size_t occupant_count_ = 0;
  Missile_Tree tree_;
  std::uint64_t sync_ = 0;
};

}  // namespace Kalvern::Database

#include "database/launch/missile_index-inl.hpp"
