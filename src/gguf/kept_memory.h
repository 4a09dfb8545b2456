// Memory for the reader's large blocks (its read buffer, the elements of long arrays), kept a while after
// it is let go so that the next read writes into pages the process already holds. A model's vocabulary
// takes megabytes; taken fresh from the kernel every time, each of its pages would cost a fault on first
// touch, which is most of a read's time. Blocks of at least `kKeptMinBytes` are mapped on their own and,
// once given back, kept for `kKeptFor` (at most `kKeptMaxBytes` in all) for a later block of about their
// size; smaller ones come from the C++ allocator. Thread-safe; what a block held before is never relied on.
#pragma once

#include <chrono>
#include <cstddef>
#include <new>

namespace varno::gguf_detail {

inline constexpr std::size_t kKeptMinBytes = std::size_t{16} << 10;
inline constexpr std::size_t kKeptMaxBytes = std::size_t{32} << 20;
inline constexpr std::chrono::seconds kKeptFor{10};

// A block of `bytes` bytes, aligned for any type. Throws std::bad_alloc.
void* take_memory(std::size_t bytes);
// Gives back a block of `take_memory(bytes)`.
void give_back_memory(void* block, std::size_t bytes) noexcept;
// The bytes held by given-back blocks now (for tests and benchmarks).
std::size_t kept_memory_bytes();

template <typename T>
class KeptAllocator {
 public:
  using value_type = T;
  KeptAllocator() = default;
  template <typename U>
  KeptAllocator(const KeptAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(take_memory(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { give_back_memory(p, n * sizeof(T)); }
  friend bool operator==(const KeptAllocator&, const KeptAllocator&) { return true; }
};

}  // namespace varno::gguf_detail
