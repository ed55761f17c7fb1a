#include "client/video/h264_memory.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Requests up to this share stretches of kStretch bytes; larger ones get a
// mapping of their own, rounded up to whole huge pages.
constexpr std::size_t kMediumMax = std::size_t(1) << 20;
constexpr std::size_t kStretch = 2 * kHugePage;
constexpr std::size_t kSmallMax = 16 * 1024;

// In front of every block, keeping the 16-byte alignment malloc gives.
struct alignas(16) Header {
  void* owner;         // nullptr: malloc; the header itself: own mapping; else its Stretch
  std::size_t length;  // the own mapping's length
};
static_assert(sizeof(Header) == 16);

// Medium blocks are carved one after another; a stretch is unmapped when its
// last block is released, or starts over when it is the current one.
struct Stretch {
  std::size_t used;
  std::size_t live;
  std::size_t length;
};
constexpr std::size_t kStretchStart = 64;

// ASan checks only malloc's blocks, and LeakSanitizer does not scan our
// mappings: a live decoder's small blocks, held from a mapped block, would
// read as leaks. Under ASan every request goes to malloc.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::atomic<bool> g_plain{kSanitized};
constinit std::mutex g_mu;
Stretch* g_current = nullptr;  // under g_mu
// Memory written ahead of a decoder's first key frame; large and medium
// blocks are carved from it while they fit, and it is unmapped with its last
// block.
Stretch* g_reserve = nullptr;  // under g_mu

void* carve(Stretch* s, std::size_t need) {
  auto* h = reinterpret_cast<Header*>(reinterpret_cast<char*>(s) + s->used);
  s->used += need;
  ++s->live;
  h->owner = s;
  return h + 1;
}

void* map_huge(std::size_t length) {
  // Over-map by one huge page to place the block on a huge-page boundary.
  void* m = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t start = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (start > base) munmap(m, start - base);
  if (const std::uintptr_t tail = base + kHugePage - start; tail > 0)
    munmap(reinterpret_cast<void*>(start + length), tail);
  // Without transparent huge pages this is plain memory.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void* small_block(std::size_t size) {
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) return nullptr;
  h->owner = nullptr;
  return h + 1;
}

void* own_mapping(std::size_t size) {
  const std::size_t length = (sizeof(Header) + size + kHugePage - 1) & ~(kHugePage - 1);
  auto* h = static_cast<Header*>(map_huge(length));
  if (!h) return nullptr;
  h->owner = h;
  h->length = length;
  return h + 1;
}

std::size_t carved_size(std::size_t size) { return (sizeof(Header) + size + 63) & ~std::size_t(63); }

void* from_reserve(std::size_t size) {
  const std::size_t need = carved_size(size);
  std::lock_guard lock(g_mu);
  if (!g_reserve || g_reserve->used + need > g_reserve->length) return nullptr;
  return carve(g_reserve, need);
}

void* medium_block(std::size_t size) {
  const std::size_t need = carved_size(size);
  std::lock_guard lock(g_mu);
  if (!g_current || g_current->used + need > g_current->length) {
    if (g_current && g_current->live == 0) {
      g_current->used = kStretchStart;
    } else {
      auto* s = static_cast<Stretch*>(map_huge(kStretch));
      if (!s) return nullptr;
      *s = {kStretchStart, 0, kStretch};
      g_current = s;  // the one left behind goes with its last block
    }
  }
  return carve(g_current, need);
}

}  // namespace

extern "C" void* norbe_h264_malloc(std::size_t size) {
  if (size > (SIZE_MAX >> 1)) return nullptr;
  if (size <= kSmallMax || g_plain.load(std::memory_order_relaxed)) return small_block(size);
  if (void* p = from_reserve(size)) return p;
  if (size + sizeof(Header) <= kMediumMax) return medium_block(size);
  return own_mapping(size);
}

extern "C" void* norbe_h264_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = norbe_h264_malloc(count * size);
  // A stretch that started over holds old blocks.
  if (p) std::memset(p, 0, count * size);
  return p;
}

extern "C" void norbe_h264_free(void* p) {
  if (!p) return;
  Header* h = static_cast<Header*>(p) - 1;
  if (!h->owner) {
    std::free(h);
    return;
  }
  if (h->owner == h) {
    munmap(h, h->length);
    return;
  }
  auto* s = static_cast<Stretch*>(h->owner);
  std::lock_guard lock(g_mu);
  if (--s->live != 0 || s == g_current) return;
  if (s == g_reserve) g_reserve = nullptr;
  munmap(s, s->length);
}

namespace norbe::client {

void use_plain_h264_memory(bool plain) { g_plain.store(plain || kSanitized, std::memory_order_relaxed); }

void prepare_h264_memory(std::size_t bytes) {
  if (kSanitized) return;
  {
    std::lock_guard lock(g_mu);
    if (g_reserve) return;
  }
  const std::size_t length = (kStretchStart + bytes + kHugePage - 1) & ~(kHugePage - 1);
  auto* s = static_cast<Stretch*>(map_huge(length));
  if (!s) return;
  // Written before anyone can carve from it.
  for (std::size_t at = 0; at < length; at += 4096) reinterpret_cast<volatile char*>(s)[at] = 0;
  *s = {kStretchStart, 0, length};
  std::lock_guard lock(g_mu);
  if (g_reserve) {
    munmap(s, length);
    return;
  }
  g_reserve = s;
}

}  // namespace norbe::client
