// The byte buffer that holds pixels. Large buffers are aligned to 2 MiB and
// offered to the kernel as huge pages: a 40-megapixel image otherwise costs
// tens of thousands of page faults on first touch. Elements are left
// uninitialised; every pixel buffer is written in full before it is read.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace mb::images {

template <class T>
struct PixelAllocator {
  using value_type = T;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  PixelAllocator() = default;
  template <class U>
  PixelAllocator(PixelAllocator<U> const&) {}

  T* allocate(std::size_t n) {
    std::size_t const bytes = n * sizeof(T);
    void* p = nullptr;
    if (bytes >= kHugePage) {
      std::size_t const rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
      p = std::aligned_alloc(kHugePage, rounded);
      if (p != nullptr) (void)::madvise(p, rounded, MADV_HUGEPAGE);
    } else {
      p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }

  // Default-initialise: no zero fill for new elements.
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(PixelAllocator<U> const&) const {
    return true;
  }
};

using PixelBuffer = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

}  // namespace mb::images
