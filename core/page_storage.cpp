#include "core/page_storage.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace Kalvern {
namespace {

#ifdef MADV_POPULATE_WRITE
constexpr int Populate_Write = MADV_POPULATE_WRITE;
#else
constexpr int Populate_Write = 23;  // Linux 5.14; older kernels refuse it
#endif

// Below this, the call costs about what the faults it spares do.
constexpr std::size_t Least_Bytes = 64 * 1024;

}  // namespace

void Prefault(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < Least_Bytes) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  if (first >= last) return;
  // A refusal (an old kernel, a range not of this process's private memory)
  // leaves the pages to be faulted in as they are written.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, Populate_Write);
}

}  // namespace Kalvern
