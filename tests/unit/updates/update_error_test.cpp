#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>

#include "core/files.h"
#include "updates/update_error.h"

namespace mb {
namespace {

TEST(UpdateErrorText, EachKindHasItsFixedText) {
  struct Case {
    UpdateError error;
    std::string_view text;
  };
  Case const cases[] = {
      {UpdateError::io(OsError{ENOENT}), "I/O error: No such file or directory (os error 2)"},
      {UpdateError::io_errno(EACCES), "I/O error: Permission denied (os error 13)"},
      {UpdateError::io(OsError{0, "failed to write whole buffer"}), "I/O error: failed to write whole buffer"},
      {UpdateError::io_explained(OsError{ENOSPC}, "Free some space."),
       "I/O error: No space left on device (os error 28). Free some space."},
      {UpdateError::invalid_metadata("version must be strict numeric semver"),
       "invalid update metadata: version must be strict numeric semver"},
      {UpdateError::invalid_metadata("unsafe/colliding inventory path: frontend/A.js"),
       "invalid update metadata: unsafe/colliding inventory path: frontend/A.js"},
      {UpdateError::untrusted_signature(), "signature is missing or not trusted"},
      {UpdateError::incompatible_runtime(),
       "update is incompatible with this immutable runtime; install the full runtime"},
      {UpdateError::unsafe_archive("path escapes extraction root"), "unsafe archive: path escapes extraction root"},
      {UpdateError::unsafe_profile_path(), "invalid update metadata: unsafe profile path"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(UpdateErrorText, KindsAndDetailsStayApart) {
  auto const io = UpdateError::io_errno(ENOENT);
  EXPECT_EQ(io.kind(), UpdateError::Kind::Io);
  EXPECT_EQ(io, UpdateError::io(OsError{ENOENT}));
  EXPECT_NE(io, UpdateError::io_errno(EACCES));
  auto const metadata = UpdateError::invalid_metadata("x");
  EXPECT_EQ(metadata.kind(), UpdateError::Kind::InvalidMetadata);
  EXPECT_EQ(metadata.detail(), "x");
  EXPECT_NE(UpdateError::invalid_metadata("x"), UpdateError::unsafe_archive("x"));
  // Told apart by kind from the invalid metadata of the same text.
  EXPECT_EQ(UpdateError::unsafe_profile_path().kind(), UpdateError::Kind::UnsafeProfilePath);
  EXPECT_NE(UpdateError::unsafe_profile_path(), UpdateError::invalid_metadata("unsafe profile path"));
}

TEST(UpdateErrorText, MissingFileFromARealOpen) {
  auto opened = open_file("/nonexistent-marrowbay-path/file", O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(UpdateError::io(opened.error()).text(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mb
