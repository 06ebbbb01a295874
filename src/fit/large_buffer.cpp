/*
 * Gets and releases memory blocks, with the byte count alone deciding which of two allocators
 * serves a block.
 */
#include "large_buffer.hpp"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tessfold::fit {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLargeFrom = std::size_t{4} << 20;

}  // namespace

void* allocate_large_buffer(std::size_t bytes) noexcept {
    if (bytes < kLargeFrom) return ::operator new(bytes == 0 ? 1 : bytes, std::nothrow);
    // Rounded up to whole huge pages: 5 MiB becomes 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* pointer = nullptr;
    if (posix_memalign(&pointer, kHugePage, rounded) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: without transparent huge pages the block works as it is.
    madvise(pointer, rounded, MADV_HUGEPAGE);
#endif
    return pointer;
}

void free_large_buffer(void* pointer, std::size_t bytes) noexcept {
    if (pointer == nullptr) return;
    // Must choose the same branch as the allocation did, so the caller passes the byte count it
    // asked for, not the rounded one; memory from posix_memalign belongs to free, not operator
    // delete.
    if (bytes < kLargeFrom) {
        ::operator delete(pointer);
        return;
    }
    std::free(pointer);
}

}  // namespace tessfold::fit
