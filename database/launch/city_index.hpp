// The cities of every list of the registry, kept from one launch to the next,
// so that a launch costs what its blasts reach instead of a pass over every
// WOPR's list. Not thread safe: the database lock guards it.
//
// Cities never move and every blast filters every list alive by position
// alone, then reverses it. So a list known to be exact after blast T (its
// note, kept here under the list's version) holds now its cities of then
// that no blast after T reached, reversed once per blast since T. The index
// counts the blasts, and keeps for each distinct city record the last blast
// that reached it; lists are left as they are and brought up to date only
// when read (Bring_Up_To_Date), at the cost of that list. The records'
// positions stand in a Blast_Index; a point reached leaves it, since no list
// alive still holds what stood there, and stands again when a list enters
// that may hold it.
//
// A list enters by Enter (counted, noted) and leaves by Leave. A list with no
// note here is exact as it stands: Enter takes it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/kalvern.hpp"
#include "database/launch/blast_index.hpp"
#include "database/launch/blast_threshold.hpp"
#include "database/launch/list_notes.hpp"

namespace Kalvern::Database {

class City_Index {
 public:
  City_Index();
  ~City_Index();
  City_Index(const City_Index&) = delete;
  City_Index& operator=(const City_Index&) = delete;

  // Whether the list was entered here (it, or the list it is a copy of), so
  // that it has a note here.
  bool Holds(const Nation_Manager& list) const { return notes_.Find(list.Version()) != nullptr; }
  // Counts a list that is exact as it stands and notes it under a new
  // version; does nothing to a list it holds already. On a failure (storage)
  // the list is left without a note, uncounted.
  void Enter(Nation_Manager& list);
  // Builds the search over the cities' positions when it lacks some, so that
  // a WOPR entering with cities never seen pays for them as it is created
  // rather than the next launch. On a failure the next launch builds it (or
  // fails for it).
  void Search_New_Points() noexcept;
  // Whether copies of a list as it stands before Bring_Up_To_Date may still
  // be brought up to date after it, so that its old note is kept for them.
  enum class Copies { Kept, Dropped };
  // Makes a list it holds exact (and still held); leaves any other as it is.
  // O(1) when no city it may hold was reached since its note, else O(list).
  void Bring_Up_To_Date(Nation_Manager& list, Copies copies = Copies::Kept) noexcept;
  // The lists' WOPRs left the registry: their cities are no longer counted.
  // Lists in a row that are copies of one table entered at the same blast
  // cost one pass together.
  void Leave(std::span<const Nation_Manager* const> lists) noexcept;
  // Every list held becomes one that is not: for lists changed behind the
  // index's back (they must be exact, as the literal launch leaves them).
  void Forget_Lists() noexcept;
  // Makes exact every list that lists(visit) visits (visit(Nation_Manager&)
  // for each), then forgets them all: hands them over, exact, to whoever
  // filters them next.
  template <class Lists>
  void Release(Lists lists) noexcept {
    lists([&](Nation_Manager& list) { Bring_Up_To_Date(list, Copies::Dropped); });
    Forget_Lists();
  }

  // The cities of the lists held, a city counting once per list holding it.
  std::size_t Entries() const { return entries_; }
  // False when a list held has a city whose position the blast test refuses:
  // then only the literal launch can tell what happens.
  bool Testable() const { return untestable_ == 0; }

  // A launch: Begin, then Blast for each blast (`ordinal` its place among
  // the launch's missiles, from 0), then Reserve, then Commit with the number
  // of missiles fired. Until Commit nothing a list reads changes; a launch
  // abandoned before calls Abandon. Begin and Blast may throw (storage).
  void Begin();
  void Blast(const Blast_Threshold& blast, std::uint32_t ordinal);
  void Reserve();
  void Commit(std::size_t blasts) noexcept;
  void Abandon() noexcept;

 private:
  static constexpr std::uint32_t None = std::numeric_limits<std::uint32_t>::max();
  struct Record {
    std::uint32_t point;        // None when the blast test refuses its position
    std::uint32_t holders = 0;  // lists held that still hold it
    std::uint64_t reached = 0;  // the last blast that reached it
  };
  struct Hit {
    std::uint32_t place;  // in the Blast_Index
    std::uint32_t ordinal;
  };

  // The ids of the list's records, new ones added; may throw.
  std::span<const std::uint32_t> Ids_Of(const Nation_Manager& list);
  std::uint32_t Add_Record(const Nation_Type* record);
  // The ids of a list that is the one entered last, else none.
  std::span<const std::uint32_t> Known_Ids(const Nation_Manager& list) const noexcept;
  void Build();
  // `times` lists holding the cities `ids` since blast `since` leave.
  void Leave_Ids(std::span<const std::uint32_t> ids, std::uint64_t since,
                 std::uint32_t times) noexcept;

  List_Notes notes_;              // by list version: the blasts_ it was exact at
  std::uint64_t blasts_ = 0;      // blasts so far
  std::uint64_t last_reach_ = 0;  // the last blast that reached a city
  std::size_t entries_ = 0;
  std::size_t untestable_ = 0;  // entries of untestable records

  std::unordered_map<const Nation_Type*, std::uint32_t> id_of_;
  std::vector<Record> records_;
  // The blocks of the records known, so that no address is used again.
  std::vector<std::shared_ptr<const Nation_Manager::Block>> owners_;
  // Distinct prepared positions, and the records at each.
  std::unordered_map<std::uint64_t, std::uint32_t> point_of_key_;
  std::vector<Blast_Point> points_;
  std::vector<std::vector<std::uint32_t>> records_at_;
  // The points by place in the Blast_Index; built again when points are
  // added or after an abandoned launch (stale_).
  std::unique_ptr<Blast_Index> index_;
  std::vector<std::uint32_t> point_at_;
  bool stale_ = true;
  std::vector<std::uint32_t> fallen_;  // places taken out since lists last entered
  std::vector<Hit> hits_;              // of the launch under way
  // The list entered last, so that copies of one table are not looked up
  // record by record.
  std::vector<const Nation_Type*> last_records_;
  std::vector<std::uint32_t> last_ids_;
};

}  // namespace Kalvern::Database
