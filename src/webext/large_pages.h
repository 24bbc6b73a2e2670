#pragma once

// Asks for large pages under memory about to be filled for the first time (a
// big body or answer): each small page of fresh memory costs a fault on first
// touch, which on some machines outweighs the copy itself. Only a hint, given
// for the whole large pages inside [data, data + size). Header-only, so that
// the web-process extension, which links nothing of ours, shares it.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

inline void prefer_large_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t large = std::uintptr_t{2} << 20;
  if (size < 2 * large) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + large - 1) & ~(large - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(large - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
