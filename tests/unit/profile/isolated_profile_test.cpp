/*
 * Checks how a synthetic test profile is chosen on the command line: the option is found among the
 * arguments, its directory and marker file are validated, and the outcome is a canonical path or a
 * refusal text. Scanning changes nothing and can be repeated freely. Selecting stores the path for
 * the rest of the process, after which the data directory and the window title follow it, so that
 * part runs in a child process. The fixture gives each test a fresh root directory.
 */
#include "profile/isolated_profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "profile/data_dir.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

// Default marker of profile(), so a test that passes no marker gets a directory that is accepted.
constexpr std::string_view kGoodMarker = R"({"kind":"marrowbay-qualification-profile","schema":1,"synthetic":true})";

class IsolatedProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mb-isolated-" + std::to_string(getpid()));
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Accepted paths come back canonical and are compared as text, so the root must be canonical
    // too. This has to follow the creation, since fs::canonical fails on a missing path.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A profile directory holding `marker` (none when empty).
  std::string profile(std::string const& name, std::string_view marker = kGoodMarker) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, so the marker is written out
    // before the caller scans it.
    if (!marker.empty()) std::ofstream(dir / kIsolatedProfileMarker, std::ios::binary) << marker;
    return dir.string();
  }

  // The refusal text, or "ok:<canonical dir>", or "none".
  std::string scan(std::vector<std::string> const& args) {
    // Two levels are unpacked here: the outer result fails on a refusal, and the optional inside
    // is empty when the option does not occur at all.
    auto result = scan_isolated_profile(args);
    if (!result) return result.error().text();
    return *result ? "ok:" + (*result)->string() : "none";
  }

  std::string check(std::string_view marker) { return scan({"--isolated-profile", profile("p", marker)}); }

  fs::path root_;
};

// The argument after the option is taken as its value whatever it says, so the option given twice
// in a row fails as a relative path and not as a second selection. Arguments are handled in order:
// a bad first profile is reported before the repeated option is noticed. An argument that merely
// starts with the option, through "=" or a trailing space, is refused and not ignored, while one
// in capitals is simply another argument.
TEST_F(IsolatedProfile, OptionScanRefusesMalformedUse) {
  std::string const good = profile("good");
  std::string const bad = profile("bad", R"({"kind":"x"})");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  Case const cases[] = {
      {{}, "none"},
      {{"file.txt", "--legacy-key"}, "none"},
      {{"--isolated-profile"}, "Supply an absolute synthetic profile directory."},
      {{"--isolated-profile", "relative/dir"}, "The isolated profile must be absolute."},
      {{"--isolated-profile", ""}, "The isolated profile must be absolute."},
      {{"--isolated-profile", "--isolated-profile"}, "The isolated profile must be absolute."},
      {{"--isolated-profile=" + good}, "Use --isolated-profile followed by an absolute directory."},
      {{"--isolated-profile ", "--isolated-profile", good}, "Use --isolated-profile followed by an absolute directory."},
      {{"--isolated-profile", good, "--isolated-profile", good}, "Only one isolated profile may be selected."},
      {{"--isolated-profile", bad, "--isolated-profile", good}, "Invalid synthetic profile marker."},
      {{"x", "--isolated-profile", good, "y"}, "ok:" + good},
      {{"--ISOLATED-PROFILE", "/nowhere"}, "none"},
  };
  for (auto const& c : cases) EXPECT_EQ(scan(c.args), c.expected) << testing::PrintToString(c.args);
}

TEST_F(IsolatedProfile, DirectoryMustBeRealAndNotANormalProfile) {
  std::string const good = profile("good");
  // The target is a valid profile, so the refusal concerns the link itself. A link higher up in
  // the path is accepted, as the identifier test shows.
  fs::create_directory_symlink(good, root_ / "link");
  std::ofstream(root_ / "plain-file") << "x";
  // These two carry a valid marker as well, so it is the directory name that gets them refused.
  std::string const normal = profile("Pinewell Live");
  std::string const preview = profile("Pinewell Live Preview");
  // The name check is case-sensitive, and this directory needs a case-sensitive file system to be
  // one of its own.
  std::string const other_case = profile("pinewell live");
  struct Case {
    std::string value;
    std::string expected;
  };
  // Names are judged after the path is resolved: passing through a normal profile and back out
  // with ".." is accepted. The resolving is done on disk and not on the text, so going through the
  // missing "bad" directory fails even though ".." would cancel it.
  Case const cases[] = {
      {(root_ / "missing").string(), "No such file or directory (os error 2)"},
      {(root_ / "link").string(), "The isolated profile must be a regular directory."},
      {(root_ / "plain-file").string(), "The isolated profile must be a regular directory."},
      {"/", "A normal application profile cannot be used for qualification."},
      {normal, "A normal application profile cannot be used for qualification."},
      {preview, "A normal application profile cannot be used for qualification."},
      {other_case, "ok:" + other_case},
      {good + "/", "ok:" + good},
      {(root_ / "bad" / ".." / "good").string(), "No such file or directory (os error 2)"},
      {(root_ / "Pinewell Live" / ".." / "good").string(), "ok:" + good},
  };
  for (auto const& c : cases) EXPECT_EQ(scan({"--isolated-profile", c.value}), c.expected) << c.value;
}

// Two refusals are told apart. A marker of the wrong size or shape is invalid: unknown, repeated
// or missing members, a schema written 1.0, or text after the document. A marker of the right
// shape with other values is reported as not marked synthetic. An array holding the three values
// in order is accepted like the object.
TEST_F(IsolatedProfile, MarkerMustBeASmallRegularFileDeclaringSynthetic) {
  std::string padded(kGoodMarker);
  // Filled with spaces to exactly 4096 bytes, the largest size accepted; one more space is
  // refused.
  padded.resize(4096, ' ');
  std::string too_big = padded + " ";
  struct Case {
    std::string marker;
    std::string expected;
  };
  Case const cases[] = {
      {std::string(kGoodMarker), "ok"},
      {padded, "ok"},
      {"\n\t " + std::string(kGoodMarker) + "\r\n", "ok"},
      {R"(["marrowbay-qualification-profile",1,true])", "ok"},
      {R"({"synthetic":true,"schema":1,"kind":"marrowbay-qualification-profile"})", "ok"},
      {too_big, "Invalid synthetic profile marker."},
      {R"({"kind":"marrowbay-qualification-profile","schema":1,"synthetic":true,"note":1})",
       "Invalid synthetic profile marker."},
      {R"({"kind":"marrowbay-qualification-profile","schema":1,"schema":1,"synthetic":true})",
       "Invalid synthetic profile marker."},
      {R"({"kind":"marrowbay-qualification-profile","schema":1.0,"synthetic":true})",
       "Invalid synthetic profile marker."},
      {R"({"kind":"marrowbay-qualification-profile","schema":1,"synthetic":"true"})",
       "Invalid synthetic profile marker."},
      {R"({"kind":"marrowbay-qualification-profile","schema":1})", "Invalid synthetic profile marker."},
      {R"(["marrowbay-qualification-profile",1])", "Invalid synthetic profile marker."},
      {std::string(kGoodMarker) + "x", "Invalid synthetic profile marker."},
      {"not json", "Invalid synthetic profile marker."},
      {R"({"kind":"marrowbay-qualification-profile","schema":2,"synthetic":true})",
       "The profile must be explicitly marked as synthetic."},
      {R"({"kind":"other","schema":1,"synthetic":true})", "The profile must be explicitly marked as synthetic."},
      {R"({"kind":"marrowbay-qualification-profile","schema":1,"synthetic":false})",
       "The profile must be explicitly marked as synthetic."},
  };
  for (auto const& c : cases) {
    fs::remove_all(root_ / "p");
    std::string const result = check(c.marker);
    // The path is cut from an accepted result, as the table concerns the verdict alone.
    EXPECT_EQ(result.starts_with("ok:") ? "ok" : result, c.expected) << c.marker;
  }
}

// Only a marker that does not exist gets the text saying it is required. A link or a folder in its
// place counts as present but invalid.
TEST_F(IsolatedProfile, MarkerThatIsMissingALinkOrAFolderIsRefused) {
  std::string const none = profile("none", "");
  EXPECT_EQ(scan({"--isolated-profile", none}), "The synthetic profile marker is required.");

  std::string const real = profile("real");
  std::string const linked = profile("linked", "");
  // Points at a marker that passes on its own, so the content cannot be the cause of the refusal.
  fs::create_symlink(fs::path(real) / kIsolatedProfileMarker, fs::path(linked) / kIsolatedProfileMarker);
  EXPECT_EQ(scan({"--isolated-profile", linked}), "Invalid synthetic profile marker.");

  std::string const folder = profile("folder", "");
  fs::create_directory(fs::path(folder) / kIsolatedProfileMarker);
  EXPECT_EQ(scan({"--isolated-profile", folder}), "Invalid synthetic profile marker.");
}

TEST_F(IsolatedProfile, QualificationIdentifierHashesTheCanonicalPath) {
  // A fixed result pins the format: the base identifier, ".qualification", then 16 hex digits
  // drawn from the path text. Any change to the hashing would show here.
  EXPECT_EQ(qualification_identifier("app.marrowbay.desktop", "/tmp/qualify"),
            "app.marrowbay.desktop.qualificatione25e00d931baba83");
  std::string const dir = profile("same");
  // The alias stands beside root_ and not inside it, so the same profile can be reached through a
  // linked parent.
  fs::create_directory_symlink(root_, root_.parent_path() / (root_.filename().string() + "-alias"));
  auto direct = validate_isolated_profile(dir);
  auto via_link = validate_isolated_profile((root_.parent_path() / (root_.filename().string() + "-alias") / "same").string());
  auto via_dots = validate_isolated_profile(dir + "/../same");
  // Removed before the assertions, because TearDown deletes root_ alone and a failed ASSERT_TRUE
  // would leave the function early.
  fs::remove(root_.parent_path() / (root_.filename().string() + "-alias"));
  ASSERT_TRUE(direct && via_link && via_dots);
  EXPECT_EQ(qualification_identifier("id", *direct), qualification_identifier("id", *via_link));
  EXPECT_EQ(qualification_identifier("id", *direct), qualification_identifier("id", *via_dots));
  EXPECT_NE(qualification_identifier("id", *direct), qualification_identifier("id", profile("other")));
}

// Run in a child process: the selection is process-wide and cannot be undone.
[[noreturn]] void select_twice_child(std::string const& first, std::string const& second) {
  bool ok = !isolated_profile() && window_title("Marrowbay") == "Marrowbay";
  std::vector<std::string> const none{"x"};
  // Arguments without the option succeed but select nothing, and they do not use up the single
  // selection made next.
  ok = ok && select_isolated_profile(none) && !isolated_profile();
  std::vector<std::string> const args{"--isolated-profile", first};
  ok = ok && select_isolated_profile(args) && isolated_profile() == fs::path(first);
  std::vector<std::string> const again{"--isolated-profile", second};
  // The second profile is valid too, so the refusal comes from the earlier selection, which must
  // remain in force afterwards.
  auto refused = select_isolated_profile(again);
  ok = ok && !refused && refused.error().text() == "An isolated profile is already selected.";
  ok = ok && isolated_profile() == fs::path(first);
  ok = ok && resolve_data_dir() == fs::path(first);
  // The two escaped bytes are a middle dot in UTF-8. The space after them also ends the hex
  // escape, which would otherwise take in any hex digits that follow.
  ok = ok && window_title("Marrowbay") == "Marrowbay \xC2\xB7 Isolated qualification";
  std::exit(ok ? 0 : 1);
}

TEST_F(IsolatedProfile, SelectedOnceForTheProcess) {
  // Re-run in a fresh process rather than forked: threads of earlier tests
  // (a writer still ending) would leave the child their memory half-owned.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-run child passes through SetUp itself, so its root_ carries its own process id and both
  // profiles are created there, not in the parent's directory.
  EXPECT_EXIT(select_twice_child(profile("first"), profile("second")), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mb
