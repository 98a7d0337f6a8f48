/*
 * Feeds JSON operation lists and a starting image size to parse_image_operations, then checks the
 * refusal text or the accepted sizes. The size is a running one: an operation is judged against
 * what the operation before it leaves, not against the source image. Further tests pin the length
 * limit of the list, the rounding when one side is left out, and exact results of
 * resize_memory_estimate. Only numbers are involved here, no pixels.
 */
#include "images/image_operations.h"

#include <gtest/gtest.h>

#include "core/json/json_reader.h"

namespace mb::images {
namespace {

struct Case {
  char const* operations;  // JSON text of the "operations" member
  std::uint32_t width, height;
  char const* error;       // empty when accepted
};

// Many rows sit just on either side of a rule. A crop at x 2 with width 8 ends at 10 and fits,
// while x 3 ends at 11. 8000 * 5001 is 40,008,000 pixels, over the 40 megapixel cap. In the last
// two rows a 10x10 image resized to width 5 becomes 5x5, so a crop 5 wide passes and one 6 wide
// does not. 1.0 and 1e0 count as integers.
TEST(ImageOperations, CheckedAgainstTheRunningSize) {
  Case const cases[] = {
      {"null", 10, 10, ""},
      {"[]", 10, 10, ""},
      {"{}", 10, 10, "Invalid image operations"},
      {"[1]", 10, 10, "Invalid image operation"},
      {R"([{"kind":"crop"}])", 10, 10, "Unknown image operation"},
      {R"([{"type":"Crop","width":1,"height":1}])", 10, 10, "Unknown image operation"},
      {R"([{"type":"resize","width":5,"quality":"Best"}])", 10, 10, "Invalid resize quality"},
      {R"([{"type":"resize","width":5,"quality":3}])", 10, 10, "Invalid resize quality"},
      {R"([{"type":"resize","width":4294967296}])", 10, 10, "Dimension out of range"},
      {R"([{"type":"resize","width":1.5}])", 10, 10, "Dimensions must be nonnegative integers"},
      {R"([{"type":"resize","width":-1}])", 10, 10, "Dimensions must be nonnegative integers"},
      {R"([{"type":"resize","width":1e30}])", 10, 10, "Dimensions must be nonnegative integers"},
      {R"([{"type":"resize","width":"5"}])", 10, 10, "Dimensions must be numbers"},
      {R"([{"type":"resize","width":1.0,"height":1e0}])", 10, 10, ""},
      {R"([{"type":"resize"}])", 10, 10, "Invalid resize"},
      {R"([{"type":"resize","width":0,"height":5}])", 10, 10, "Invalid resize"},
      {R"([{"type":"resize","width":8000,"height":5001}])", 10, 10, "Resized image exceeds 40 megapixels"},
      {R"([{"type":"resize","width":1,"height":1,"quality":"good"}])", 40000000, 1, "Resize too large"},
      {R"([{"type":"resize","width":1000,"height":750}])", 4000, 3000, ""},
      {R"([{"type":"crop","x":2,"width":8,"height":10}])", 10, 10, ""},
      {R"([{"type":"crop","x":3,"width":8,"height":10}])", 10, 10, "Invalid crop"},
      {R"([{"type":"crop","width":8}])", 10, 10, "Invalid crop"},
      {R"([{"type":"crop","x":-1,"width":8,"height":1}])", 10, 10, "Dimensions must be nonnegative integers"},
      {R"([{"type":"crop","x":"1","width":8,"height":1}])", 10, 10, "Dimensions must be numbers"},
      {R"([{"type":"resize","width":5},{"type":"crop","width":5,"height":5}])", 10, 10, ""},
      {R"([{"type":"resize","width":5},{"type":"crop","width":6,"height":5}])", 10, 10, "Invalid crop"},
  };
  for (auto const& c : cases) {
    auto value = json::parse(c.operations);
    ASSERT_TRUE(value) << c.operations;
    // JSON null still parses to a value, so the pointer is set even for the first row, which is
    // accepted just as "[]" is.
    auto result = parse_image_operations(&*value, c.width, c.height);
    if (*c.error == '\0')
      EXPECT_TRUE(result) << c.operations << ": " << (result ? "" : result.error().text());
    else
      EXPECT_EQ(result ? "" : result.error().text(), c.error) << c.operations;
  }
}

// Each resize goes from 4x4 to 4x4, so the operations are valid at any position and only their
// number can cause the refusal.
TEST(ImageOperations, SixteenAreAcceptedSeventeenAreNot) {
  auto list_of = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"type":"resize","width":4,"height":4})";
    return json::parse(list + "]");
  };
  auto seventeen = list_of(17), sixteen = list_of(16);
  ASSERT_TRUE(seventeen && sixteen);
  EXPECT_EQ(parse_image_operations(&*seventeen, 4, 4).error().text(), "Too many image operations");
  auto accepted = parse_image_operations(&*sixteen, 4, 4);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 16u);
}

// The absent side is scaled by the same ratio as the given one: 667 * 500 / 1000 = 333.5 in the
// first row. A side that would round to 0 is raised to 1.
TEST(ImageOperations, OneSideKeepsTheAspectRatio) {
  struct Aspect { std::uint32_t cw, ch; char const* op; std::uint32_t w, h; };
  Aspect const cases[] = {
      {1000, 667, R"({"type":"resize","width":500})", 500, 334},  // 333.5 rounds up
      {3, 2, R"({"type":"resize","height":1})", 2, 1},            // 1.5 rounds up
      {1000, 1, R"({"type":"resize","width":1})", 1, 1},          // 0.001 becomes 1
  };
  for (auto const& c : cases) {
    auto value = json::parse(std::string("[") + c.op + "]");
    ASSERT_TRUE(value);
    auto ops = parse_image_operations(&*value, c.cw, c.ch);
    ASSERT_TRUE(ops) << c.op;
    EXPECT_EQ((*ops)[0].first, c.w) << c.op;
    EXPECT_EQ((*ops)[0].second, c.h) << c.op;
  }
}

// The cost follows the source as well as the target: a 40,000,000x1 strip shrunk to one pixel
// comes to 20 per source pixel plus 80, which is why the same resize is refused as too large
// above. The 12-megapixel photo shape stays far below that rate, so pixel count alone does not
// decide.
TEST(ImageOperations, MemoryEstimate) {
  EXPECT_EQ(resize_memory_estimate(40'000'000, 1, 1, 1, ResizeQuality::good), 800'000'080u);
  EXPECT_EQ(resize_memory_estimate(4000, 3000, 1000, 750, ResizeQuality::best), 3'715'000u);
}

}  // namespace
}  // namespace mb::images
