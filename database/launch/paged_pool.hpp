// Records numbered for good, kept in pages of their own, so that the records
// a structure builds apart (before the database lock is taken) join another
// that shares its numbers by handing over pages, whatever their count: no
// record is copied or renumbered. Growing never moves a record either.
//
// A Number_Source hands out numbers (of pages, or of anything else) that no
// holder uses; it is thread safe. A Paged_Pool is not: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/kalvern.hpp"

namespace Kalvern::Database {

class Number_Source {
 public:
  // A number below `limit` that nobody holds. Throws Range_Error when every
  // one is held.
  std::uint32_t Take(std::uint32_t limit);
  // The number is free again.
  void Give_Back(std::uint32_t number) noexcept;

 private:
  std::mutex mutex_;
  std::uint32_t next_ = 0;
  std::vector<std::uint32_t> given_back_;
};

// Records of type T numbered from 0, Page_Size to a page; a pool holds the
// pages whose numbers it took from its source, other numbers' pages are
// another pool's.
template <class T>
class Paged_Pool {
 public:
  static constexpr unsigned Shift = 10;
  static constexpr std::uint32_t Page_Size = std::uint32_t{1} << Shift;

  explicit Paged_Pool(Number_Source& pages) : pages_numbers_(&pages) {}
  ~Paged_Pool() { Release(); }
  Paged_Pool(const Paged_Pool&) = delete;
  Paged_Pool& operator=(const Paged_Pool&) = delete;

  T& operator[](std::uint32_t id) { return pages_[id >> Shift][id & (Page_Size - 1)]; }
  const T& operator[](std::uint32_t id) const { return pages_[id >> Shift][id & (Page_Size - 1)]; }

  // Every record's number is below it.
  std::size_t Bound() const { return pages_.size() << Shift; }

  // The first of `count` records never handed out, together in one page
  // (`count` divides Page_Size), all numbered below `limit`.
  std::uint32_t Fresh(std::uint32_t count, std::uint32_t limit) {
    if (used_ + count > Page_Size) {
      const std::uint32_t page = pages_numbers_->Take(limit >> Shift);
      try {
        if (pages_.size() <= page) pages_.resize(std::size_t{page} + 1);
        pages_[page] = std::make_unique<T[]>(Page_Size);
      } catch (...) {
        pages_numbers_->Give_Back(page);
        throw;
      }
      open_ = page;
      used_ = 0;
    }
    const std::uint32_t first = open_ << Shift | used_;
    used_ += count;
    return first;
  }

  // Takes over every page of `part` (of the same source), which is left
  // empty. On a failure (storage) nothing moved.
  void Adopt(Paged_Pool& part) {
    if (pages_.size() < part.pages_.size()) pages_.resize(part.pages_.size());
    for (std::size_t page = 0; page < part.pages_.size(); ++page) {
      if (part.pages_[page] != nullptr) pages_[page] = std::move(part.pages_[page]);
    }
    part.pages_.clear();
    part.used_ = Page_Size;  // its open page, if any, is ours now
  }

  // Frees every page and gives their numbers back.
  void Release() noexcept {
    for (std::size_t page = 0; page < pages_.size(); ++page) {
      if (pages_[page] != nullptr) pages_numbers_->Give_Back(static_cast<std::uint32_t>(page));
    }
    std::vector<std::unique_ptr<T[]>>().swap(pages_);
    used_ = Page_Size;
  }

 private:
  Number_Source* pages_numbers_;
  std::vector<std::unique_ptr<T[]>> pages_;  // by page number; null: not ours
  std::uint32_t open_ = 0;                   // the page Fresh hands out from
  std::uint32_t used_ = Page_Size;           // records of it handed out
};

}  // namespace Kalvern::Database
