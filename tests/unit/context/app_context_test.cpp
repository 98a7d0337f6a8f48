/*
 * Checks the application context built from the embedded assets, together with version parsing,
 * the drawn default icon and the search for the resource directory. The context test compares
 * fixed identity values and the sizes of the parts it gathers. The icon is judged by a few sample
 * pixels instead of a stored picture. The resource tests use a real temporary tree, because the
 * answer depends on which directories exist.
 */
#include "context/app_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace mb::context {
namespace {

namespace fs = std::filesystem;

TEST(AppContext, CarriesIdentityPackageAndScripts) {
  AppContext const ctx = build_app_context(embedded_startup_assets());
  EXPECT_EQ(ctx.config.identity.product_name, "Marrowbay");
  EXPECT_EQ(ctx.config.identity.version, "1.0.0");
  EXPECT_EQ(ctx.config.identity.identifier, "app.marrowbay.desktop");
  EXPECT_EQ(ctx.package.name, "Marrowbay");
  EXPECT_EQ(ctx.package.version, (SemVer{1, 0, 0, "", ""}));
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.package_name, "pinewell-live-native");
  EXPECT_FALSE(ctx.config.app.content_security_policy);
  EXPECT_FALSE(ctx.config.app.app_id_from_identifier);
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_EQ(ctx.assets.entries().size(), 7u);
  EXPECT_EQ(ctx.capabilities.granted.size(), build_capability_list().granted.size());
  // The order of the scripts is part of the check, not just which ones are present.
  EXPECT_EQ(ctx.global_scripts, (std::vector<GlobalScript>{GlobalScript::framework_api, GlobalScript::clipboard_api,
                                                           GlobalScript::dialog_api, GlobalScript::opener_api}));
}

// A leading zero, a missing or extra number, or an empty part after "-" makes the whole text
// invalid. In "10.20.30-rc.1+build.5" the "-" starts the pre-release and the "+" the build part.
TEST(AppContext, SemverParsing) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> version;
  };
  Case const cases[] = {
      {"1.0.0", SemVer{1, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.5", SemVer{10, 20, 30, "rc.1", "build.5"}},
      {"1.0", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0.0", std::nullopt},
      {"a.b.c", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_semver(c.text), c.version) << c.text;
}

TEST(AppContext, DefaultIconIsA32By32TileWithTransparentCorners) {
  RgbaImage const icon = default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 x 32 pixels of 4 bytes make 4096; the reads below index without a check and rely on this.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // Alpha is the fourth byte of a pixel, so (16, 16) is at (16 * 32 + 16) * 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return icon.pixels[static_cast<std::size_t>((y * 32 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
  int faint = 0;
  for (int i = 0; i < 32 * 32; ++i) {
    auto a = icon.pixels[static_cast<std::size_t>(i * 4 + 3)];
    if (a > 0 && a < 255) ++faint;
  }
  EXPECT_GT(faint, 0);  // soft edge around the tile
  // The symbol is bluer on the left than on the right.
  auto const* left = &icon.pixels[(16 * 32 + 7) * 4];
  // Both samples lie in row 16, at columns 7 and 25, nine pixels either side of column 16. Byte 0
  // is red and byte 2 is blue.
  auto const* right = &icon.pixels[(16 * 32 + 25) * 4];
  EXPECT_GT(left[2], 200);
  EXPECT_GT(right[0], left[0]);
}

class ResourceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mb-resdir-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ResourceDir, PrefersTargetThenLibBesideThenAppImageThenUsrLib) {
  // Neither target directory is created, so these two are recognised by their path alone.
  EXPECT_EQ(resource_dir(root_ / "target" / "debug", "Marrowbay", std::nullopt), root_ / "target" / "debug");
  EXPECT_EQ(resource_dir(root_ / "target", "Marrowbay", std::nullopt), root_ / "target");
  EXPECT_EQ(resource_dir(root_ / "bin", "Marrowbay", std::nullopt), fs::path("/usr/lib/Marrowbay"));
  EXPECT_EQ(resource_dir(root_ / "bin", "Marrowbay", fs::path("/tmp/.mount_x")),
            fs::path("/tmp/.mount_x/usr/lib/Marrowbay"));
  // The call below repeats the arguments of the one above; this directory alone changes the
  // answer.
  fs::create_directories(root_ / "lib" / "Marrowbay");
  // The result is compared in resolved form, and canonical needs the path to exist, hence the
  // directory is made first.
  EXPECT_EQ(resource_dir(root_ / "bin", "Marrowbay", fs::path("/tmp/.mount_x")),
            fs::canonical(root_ / "lib" / "Marrowbay"));
}

}  // namespace
}  // namespace mb::context
