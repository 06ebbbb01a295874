#pragma once

// Memory for the large arrays that the likelihood's event sums stream through
// hundreds of times per fit (PDF values, event weights). Blocks of 4 MiB or
// more are aligned to 2 MiB and, on Linux, advised to use transparent huge
// pages before they are first touched: a pass over millions of doubles then
// needs a few hundred TLB entries instead of thousands of page walks.

#include <cstddef>
#include <new>
#include <vector>

namespace tessfold::fit {

// Large blocks through aligned allocation plus the huge-page advice; small
// ones through the global operator new. Null on failure.
void* allocate_large_buffer(std::size_t bytes) noexcept;
void free_large_buffer(void* pointer, std::size_t bytes) noexcept;

template <typename T>
struct LargeBufferAllocator {
    using value_type = T;

    LargeBufferAllocator() noexcept = default;
    template <typename U>
    LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* pointer = allocate_large_buffer(n * sizeof(T));
        if (pointer == nullptr) throw std::bad_alloc();
        return static_cast<T*>(pointer);
    }
    void deallocate(T* pointer, std::size_t n) noexcept { free_large_buffer(pointer, n * sizeof(T)); }

    template <typename U>
    bool operator==(const LargeBufferAllocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using LargeVector = std::vector<T, LargeBufferAllocator<T>>;

}  // namespace tessfold::fit
