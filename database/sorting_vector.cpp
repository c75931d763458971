#include "database/sorting_vector.hpp"

#include <bit>
#include <vector>

namespace Kalvern::Database {

bool operator<(const Missile_Type&, const Missile_Type&) {
  return false;
}

namespace Sorting_Vector {
namespace {

// A is 1-based here: A(i) is items[i - 1].
void Sift(std::vector<Missile_Type>& items, std::size_t start, const Missile_Type& held,
          std::size_t size) {
  auto at = [&](std::size_t i) -> Missile_Type& { return items[i - 1]; };
  std::size_t c = start;
  for (;;) {
    std::size_t son = 2 * c;
    if (son > size) break;
    if (son < size && at(son) < at(son + 1)) son = son + 1;
    at(c) = at(son);
    c = son;
  }
  while (c != start) {
    const std::size_t f = c / 2;
    if (!(at(f) < held)) break;
    at(c) = at(f);
    c = f;
  }
  at(c) = held;
}

}  // namespace

void Sort(Weapon_Manager& missiles) {
  const std::size_t n = missiles.size();
  if (n <= 1) return;
  std::vector<Missile_Type> items = missiles.Items();
  for (std::size_t j = n / 2; j >= 1; --j) {
    const Missile_Type held = items[j - 1];
    Sift(items, j, held, n);
  }
  for (std::size_t m = n; m > 1;) {
    const Missile_Type held = items[m - 1];
    items[m - 1] = items[0];
    --m;
    Sift(items, 1, held, m);
  }
  Weapon_Manager sorted;
  for (const Missile_Type& missile : items) sorted.Append(missile);
  missiles.Swap(sorted);
}

// Since "<" never holds, building the heap reverses every chain o, 2o, 4o, ...
// (o odd), and taking out behaves as a queue: it starts with the chain of 1
// and receives the built A(M) for M = N down to 3, M not a power of two; the
// k-th element leaving it ends at position N - k. Hence, 1-based: position p
// gets built A(the p-th number from 3 up that is not a power of two) while
// p < N - B, and built A(2^(N-p)) otherwise, where 2^B <= N < 2^(B+1).
namespace {

// The built position that ends at `p` (1-based), for a length n > 1 whose
// bit width is B + 1.
std::size_t Built_At(std::size_t n, std::size_t b, std::size_t p) {
  if (p < n - b) {
    // 3 .. m holds m - bit_width(m) numbers that are not powers of two.
    std::size_t m = p + 2;
    while (m - static_cast<std::size_t>(std::bit_width(m)) < p || std::has_single_bit(m)) ++m;
    return m;
  }
  return std::size_t{1} << (n - p);
}

}  // namespace

std::size_t Source_Of(std::size_t length, std::size_t position) {
  const std::size_t n = length;
  if (n <= 1) return position;
  const std::size_t b = static_cast<std::size_t>(std::bit_width(n)) - 1;
  const std::size_t m = Built_At(n, b, position + 1);
  // Built A(m) for m = o * 2^i on the chain o .. o * 2^L holds the original
  // element at o * 2^(L - i).
  const int i = std::countr_zero(m);
  const std::size_t o = m >> i;
  const int l = std::bit_width(n / o) - 1;
  return (o << (l - i)) - 1;
}

Sources::Sources(std::size_t length, std::size_t first)
    : n_(length), p_(first + 1), m_(0), tail_(0), n_width_(std::bit_width(length)) {
  if (n_ <= 1) return;
  const std::size_t b = static_cast<std::size_t>(n_width_) - 1;
  tail_ = n_ - b;
  if (p_ <= n_) m_ = Built_At(n_, b, p_);
}

std::size_t Sources::Next() {
  if (n_ <= 1) return p_++ - 1;
  const std::size_t m = m_;
  // As Source_Of, with L found from the widths: o * 2^(B - w) lies in
  // [2^(B - 1), 2^B) for widths w of o and B of n, so L is B - w or one less.
  const int i = std::countr_zero(m);
  const std::size_t o = m >> i;
  int l = n_width_ - std::bit_width(o);
  if ((o << l) > n_) --l;
  ++p_;
  if (p_ < tail_) {
    do {
      ++m_;
    } while (std::has_single_bit(m_));
  } else if (p_ <= n_) {
    m_ = std::size_t{1} << (n_ - p_);
  }
  return (o << (l - i)) - 1;
}

}  // namespace Sorting_Vector

}  // namespace Kalvern::Database
