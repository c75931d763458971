// Storage about to be written all through. A page the process never touched
// costs a fault when first written, and on a virtual machine a fault can
// cost a hundred times the writing of its page; asking for a whole range at
// once costs one call and a fraction of that per page.
#pragma once

#include <cstddef>
#include <vector>

namespace Kalvern {

// Makes the pages lying wholly in [data, data + bytes) present and writable,
// as writing them would, without changing what they hold. Only a hint:
// does nothing where the system cannot, or for less than a few pages.
void Prefault(void* data, std::size_t bytes) noexcept;

// Room for `count` items in `items`, its pages present: for a list about to
// be filled up to that size.
template <class T>
void Reserve_To_Fill(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  Prefault(items.data() + items.size(), (items.capacity() - items.size()) * sizeof(T));
}

}  // namespace Kalvern
