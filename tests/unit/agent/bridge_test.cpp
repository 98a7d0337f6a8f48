#include "agent/bridge.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace mb {
namespace {

TEST(Bridge, StartsIdleAndCountsFromOne) {
  Bridge bridge;
  EXPECT_FALSE(bridge.writer.is_open());
  EXPECT_FALSE(bridge.child.lock()->has_value());
  EXPECT_EQ(bridge.boot.get(), nullptr);
  EXPECT_TRUE(bridge.pending.lock()->empty());
  EXPECT_TRUE(bridge.frontend_root.get().empty());
  EXPECT_EQ(bridge.generation.load(), 0u);
  EXPECT_FALSE(bridge.quitting.load());
  EXPECT_EQ(bridge.take_request_id(), 1u);
  EXPECT_EQ(bridge.take_request_id(), 2u);
}

TEST(Bridge, OldGenerationRetiresAfterAdvance) {
  Bridge bridge;
  std::uint64_t const own = bridge.advance_generation();
  EXPECT_TRUE(bridge.is_current(own));
  std::uint64_t const next = bridge.advance_generation();
  EXPECT_FALSE(bridge.is_current(own));
  EXPECT_TRUE(bridge.is_current(next));
}

}  // namespace
}  // namespace mb
