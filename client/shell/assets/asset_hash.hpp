#pragma once
// The key hash shared by the asset generator (build time) and the look-up (run time).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norbe::shell {

// FNV-1a over the key bytes, seeded, then a splitmix64 finish so that both
// 32-bit halves are usable.
constexpr std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h += 0x9e3779b97f4a7c15ULL;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

// The one slot a key may live in: derived from the key's hash and the table's
// displacement pair.
constexpr std::size_t asset_slot(std::uint64_t hash, std::uint32_t d1, std::uint32_t d2, std::size_t slots) {
  const std::uint32_t f1 = static_cast<std::uint32_t>(hash);
  const std::uint32_t f2 = static_cast<std::uint32_t>(hash >> 32);
  const std::uint64_t mixed = std::uint64_t(d2) + std::uint64_t(f1) * d1 + f2;
  return static_cast<std::size_t>(mixed % slots);
}

}  // namespace norbe::shell
