#include "client/video/h264_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace norbe::client {
namespace {

struct Block {
  std::uint8_t* p;
  std::size_t size;
  std::uint8_t value;
};

bool intact(const Block& b) {
  return std::all_of(b.p, b.p + b.size, [&](std::uint8_t x) { return x == b.value; });
}

// Small, medium and large requests from two threads at once, freed in random
// order while memory is set aside and used up again: no block may share bytes
// with another, and zeroed requests stay zeroed where a stretch started over.
TEST(H264Memory, BlocksKeepTheirBytes) {
  const std::size_t sizes[] = {100, 16 * 1024, 20'000, 130'587, 522'267, 1'048'560, 1'200'000, 3'428'379};
  auto worker = [&](unsigned seed, bool prepare) {
    std::mt19937 rng(seed);
    std::vector<Block> live;
    for (int round = 0; round < 300; ++round) {
      if (prepare && round % 100 == 0) prepare_h264_memory(std::size_t(8) << 20);
      if (live.size() < 12 && rng() % 3 != 0) {
        const std::size_t size = sizes[rng() % std::size(sizes)];
        const bool zeroed = rng() % 2;
        auto* p = static_cast<std::uint8_t*>(zeroed ? norbe_h264_calloc(size, 1) : norbe_h264_malloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
        if (zeroed) {
          ASSERT_TRUE(intact({p, size, 0})) << size;
        }
        const auto value = static_cast<std::uint8_t>(1 + rng() % 255);
        std::memset(p, value, size);
        live.push_back({p, size, value});
      } else if (!live.empty()) {
        const std::size_t i = rng() % live.size();
        ASSERT_TRUE(intact(live[i])) << live[i].size;
        norbe_h264_free(live[i].p);
        live.erase(live.begin() + std::ptrdiff_t(i));
      }
    }
    for (const Block& b : live) {
      EXPECT_TRUE(intact(b)) << b.size;
      norbe_h264_free(b.p);
    }
  };
  std::thread other(worker, 2u, false);
  worker(1u, true);
  other.join();
  norbe_h264_free(nullptr);
  EXPECT_EQ(norbe_h264_calloc(SIZE_MAX / 2, 4), nullptr);
}

}  // namespace
}  // namespace norbe::client
