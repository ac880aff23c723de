// Layer 2, io: memory the run may be refused, without exceptions.
#ifndef MIMEFIX_IO_HEAP_H_
#define MIMEFIX_IO_HEAP_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <type_traits>

/// Gives memory from `heap_array` back.
struct free_memory {
  void operator()(void* memory) const { std::free(memory); }
};

/// An array of plain values from the C library's heap.
template <typename T>
using heap_array = std::unique_ptr<T[], free_memory>;

/// `count` values, uninitialised, or null when there is no memory. Not
/// `new (std::nothrow)`: the C++ runtime throws and catches inside it, and
/// with no memory left for the exception itself it ends the process.
template <typename T>
heap_array<T> allocate(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  return heap_array<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

#endif  // MIMEFIX_IO_HEAP_H_
