// An error of another domain passed on as mb::Error keeps its text exactly.
#include "core/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/json/json_error.h"
#include "core/os_error.h"

namespace mb {
namespace {

// Only through unexpected() or by name: an OsError never turns into an Error unasked.
static_assert(std::is_constructible_v<Error, OsError const&> && !std::is_convertible_v<OsError, Error>);
// A failure of a type without text() is no Result<T>.
static_assert(!std::is_constructible_v<Result<int>, Unexpected<int>>);

Result<int> passed_on(Result<int, OsError> read) {
  if (!read) return unexpected(std::move(read).error());
  return *read;
}

Result<void> passed_on(Result<void, json::ReadError> const& read) {
  if (!read) return unexpected(read.error());
  return {};
}

TEST(ErrorFromAnotherDomain, KeepsItsText) {
  struct Case {
    OsError error;
    std::string_view text;
  };
  Case const cases[] = {
      {OsError{ENOENT}, "No such file or directory (os error 2)"},
      {OsError{0, "failed to write whole buffer"}, "failed to write whole buffer"},
  };
  for (auto const& c : cases) {
    auto const failed = passed_on(Result<int, OsError>(unexpected(c.error)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.text);
  }
  EXPECT_EQ(*passed_on(Result<int, OsError>(7)), 7);
  auto const json = passed_on(Result<void, json::ReadError>(unexpected(json::ReadError{"expected value", 2, 5})));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().text(), "expected value at line 2 column 5");
}

}  // namespace
}  // namespace mb
