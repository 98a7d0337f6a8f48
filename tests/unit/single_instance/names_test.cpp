/*
 * Checks that the bus name is the identifier plus a fixed suffix, and that the object path starts
 * with a slash and turns dots into slashes and dashes into underscores.
 */
#include <gtest/gtest.h>

#include "single-instance/single_instance.h"

namespace mb::single_instance {
namespace {

TEST(SingleInstanceNames, BusNameKeepsDashesPathReplacesThem) {
  struct Case {
    std::string_view identifier, name, path;
  };
  constexpr Case kCases[] = {
      {"a.b-c", "a.b-c.SingleInstance", "/a/b_c/SingleInstance"},
      {"app.marrowbay.desktop", "app.marrowbay.desktop.SingleInstance", "/app/marrowbay/desktop/SingleInstance"},
      {"app.marrowbay.desktop.qualificatione25e00d931baba83",
       "app.marrowbay.desktop.qualificatione25e00d931baba83.SingleInstance",
       "/app/marrowbay/desktop/qualificatione25e00d931baba83/SingleInstance"},
  };
  for (auto const& c : kCases) {
    EXPECT_EQ(bus_name(c.identifier), c.name);
    EXPECT_EQ(object_path(bus_name(c.identifier)), c.path);
  }
  // The leading dot must not add a second slash, which would leave an empty path element.
  EXPECT_EQ(object_path(".x"), "/x");
}

}  // namespace
}  // namespace mb::single_instance
