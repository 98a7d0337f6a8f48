/*
 * Feeds release pointers to the version, active and trial checks, and compares the outcome with
 * the exact error expected. The two table tests build a valid pointer anew for each case, let the
 * case change it, and run the check; an empty expected error means that the pointer must pass.
 * Because the starting value is valid, a refusal can only come from the case's own change.
 */
#include "updates/pointer_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "update_test_support.h"

namespace mb::updates {
namespace {

TEST(PointerVersion, AgreesWithSignedVersion) {
  struct Case {
    char const* name;
    std::function<void(Pointer&)> change;
    std::string error;
  };
  // A version of "1.2" also disagrees with the directory and the signed version, so its expected
  // error shows that the format is checked before the match. "1.2.3-a/b" does begin with "1.2.3-"
  // and fails for its slash alone, while "1.2.3a" lacks the dash that must follow the version.
  Case const cases[] = {
      {"matching", [](Pointer&) {}, ""},
      {"loose version", [](Pointer& p) { p.version = "1.2"; }, "version must be strict numeric semver"},
      {"unsafe directory", [](Pointer& p) { p.directory = "1.2.3-a/b"; }, "invalid release pointer"},
      {"directory of another version", [](Pointer& p) { p.directory = "1.2.4-a"; },
       "release pointer does not match signed version"},
      {"directory without dash", [](Pointer& p) { p.directory = "1.2.3a"; }, "release pointer does not match signed version"},
      {"signed version differs", [](Pointer& p) { p.manifest.payload.version = "1.2.4"; },
       "release pointer does not match signed version"},
  };
  for (auto const& c : cases) {
    Pointer pointer{"1.2.3", "1.2.3-a", testing::signed_manifest("1.2.3")};
    c.change(pointer);
    auto const result = check_pointer_version(pointer);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().detail(), c.error) << c.name;
    }
  }
}

TEST(ActivePointer, VerifiesTheManifest) {
  auto const runtime = testing::test_runtime();
  auto pointer = testing::sample_pointer();
  EXPECT_TRUE(check_active_pointer(runtime, pointer));
  // The manifest was signed with other notes, so the signature no longer covers the payload.
  pointer.manifest.payload.notes = "changed";
  EXPECT_EQ(check_active_pointer(runtime, pointer).error().kind(), UpdateError::Kind::UntrustedSignature);
}

TEST(TrialPointerCheck, RulesInOrder) {
  auto const runtime = testing::test_runtime();
  struct Case {
    char const* name;
    std::function<void(TrialPointer&)> change;
    std::string error;  // full text
  };
  // The boot id may hold 1 to 128 bytes, hence the cases at 0, 128 and 129. The backup name must
  // be safe but need not carry the trial's version.
  Case const cases[] = {
      {"valid", [](TrialPointer&) {}, ""},
      {"backup of another version", [](TrialPointer& t) { t.backup = "9.9.9-x"; }, ""},
      {"empty boot id", [](TrialPointer& t) { t.boot_id.clear(); }, "invalid update metadata: invalid trial pointer"},
      {"129-byte boot id", [](TrialPointer& t) { t.boot_id.assign(129, 'b'); }, "invalid update metadata: invalid trial pointer"},
      {"128-byte boot id", [](TrialPointer& t) { t.boot_id.assign(128, 'b'); }, ""},
      {"directory without version", [](TrialPointer& t) { t.directory = "release"; },
       "invalid update metadata: invalid trial pointer"},
      {"unsafe backup name", [](TrialPointer& t) { t.backup = "../b"; }, "invalid update metadata: invalid release pointer"},
      {"previous fails verification", [](TrialPointer& t) { t.previous->manifest.payload.notes = "x"; },
       UpdateError::untrusted_signature().text()},
  };
  for (auto const& c : cases) {
    TrialPointer trial{"1.2.3", "1.2.3-a", testing::sample_pointer("1.2.2"), "1.2.3-b", "boot", 1, testing::signed_manifest("1.2.3")};
    c.change(trial);
    auto const result = check_trial_pointer(runtime, trial);
    if (c.error.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace mb::updates
