/*
 * Compares the texts of update errors with whole expected strings, so a change in wording,
 * punctuation or number format fails here. Errors come from factory functions: plain ones first,
 * then those stopped by the disk, which add a place and an action to the plain I/O text. Equality
 * and kinds are checked apart from the text, because two kinds can read the same. The last test
 * takes its error from a real failed open.
 */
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
  // An error with code 0 brings its own message, and its text then has no "(os error N)" part. The
  // last row reads like invalid metadata although its kind is another.
  Case const cases[] = {
      {UpdateError::io(OsError{ENOENT}), "I/O error: No such file or directory (os error 2)"},
      {UpdateError::io_errno(EACCES), "I/O error: Permission denied (os error 13)"},
      {UpdateError::io(OsError{0, "failed to write whole buffer"}), "I/O error: failed to write whole buffer"},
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

// A backup or rollback that the disk stopped: what, where and what to do.
TEST(UpdateErrorText, AStepStoppedByTheDiskSaysWhatToDo) {
  using Step = UpdateError::Step;
  using Shortfall = UpdateError::Shortfall;
  constexpr char kRestore[] = "The previous version could not be restored because the disk holding the profile folder ";
  // Continues the sentence after an action such as "Free some space on that disk", so it starts
  // with a space and "and". The EIO rollback row does not use it, because its action already is to
  // reopen the app.
  constexpr char kKept[] = " and reopen the app to complete the restore; the backup is kept until then.";
  constexpr char kWaits[] = "; the update waits until the app offers it again.";
  struct Case {
    int code;
    Step step;
    Shortfall shortfall;
    std::string explanation;
  };
  // The shortfall chooses the wording. Sizes are in decimal units: 2'000 bytes read "2 KB" and
  // 2'400'000 read "2.4 MB". An amount of zero becomes "some", and one file takes the singular.
  // ENOSPC with an empty shortfall is told as a full disk. Each row makes one operand a
  // std::string, since two character arrays cannot be added.
  Case const cases[] = {
      {ENOSPC, Step::rollback, {.space = true, .bytes = 2'000},
       kRestore + std::string("is full: /p. Free about 2 KB on that disk") + kKept},
      {ENOSPC, Step::rollback, {}, kRestore + std::string("is full: /p. Free some space on that disk") + kKept},
      {ENOSPC, Step::rollback, {.entries = true, .files = 23},
       kRestore + std::string("has no free file entries left (it still has space): /p. Remove about 23 files or "
                              "folders on that disk") + kKept},
      {ENOSPC, Step::rollback, {.entries = true, .files = 1},
       kRestore + std::string("has no free file entries left (it still has space): /p. Remove about 1 file or "
                              "folder on that disk") + kKept},
      {ENOSPC, Step::rollback, {.entries = true},
       kRestore + std::string("has no free file entries left (it still has space): /p. Remove some files or "
                              "folders on that disk") + kKept},
      {ENOSPC, Step::rollback, {.space = true, .entries = true, .bytes = 2'400'000, .files = 7},
       kRestore + std::string("is full and has no free file entries left: /p. Free about 2.4 MB and remove about "
                              "7 files or folders on that disk") + kKept},
      {EIO, Step::rollback, {},
       kRestore + std::string("reported a read or write error: /p. Reopen the app to try the restore again, and "
                              "check that disk if the error comes back; the backup is kept until the restore "
                              "completes.")},
      {EROFS, Step::rollback, {}, kRestore + std::string("is read-only: /p. Make it writable") + kKept},
      {ENOSPC, Step::backup, {.space = true},
       "The disk holding the profile folder is full: /p. Free some space on that disk" + std::string(kWaits)},
      {ENOSPC, Step::backup, {.entries = true},
       "The disk holding the profile folder has no free file entries left (it still has space): /p. Remove some "
       "files or folders on that disk" + std::string(kWaits)},
      {EIO, Step::backup, {},
       "The disk holding the profile folder reported a read or write error: /p. Check that disk" +
           std::string(kWaits)},
      {EROFS, Step::backup, {},
       "The disk holding the profile folder is read-only: /p. Make it writable" + std::string(kWaits)},
  };
  for (auto const& c : cases) {
    auto const error = UpdateError::stopped_on_disk(OsError{c.code}, c.step, "/p", c.shortfall);
    EXPECT_EQ(error.kind(), UpdateError::Kind::Io);
    // The system's code is kept beside the longer text, so a caller can still tell ENOSPC from EIO
    // without reading words.
    EXPECT_EQ(error.os_error(), OsError{c.code});
    // The plain I/O text comes first, then ". " and the explanation. For EROFS the plain part is
    // followed by the sentence about the read-only disk.
    EXPECT_EQ(error.text(), UpdateError::io_errno(c.code).text() + ". " + c.explanation);
  }
  // Any other failure stays as the system gave it.
  EXPECT_EQ(UpdateError::stopped_on_disk(OsError{EACCES}, Step::rollback, "/p", {}), UpdateError::io_errno(EACCES));
}

TEST(UpdateErrorText, KindsAndDetailsStayApart) {
  auto const io = UpdateError::io_errno(ENOENT);
  EXPECT_EQ(io.kind(), UpdateError::Kind::Io);
  // Both factories give equal errors for the same code, while another code makes them differ.
  EXPECT_EQ(io, UpdateError::io(OsError{ENOENT}));
  EXPECT_NE(io, UpdateError::io_errno(EACCES));
  auto const metadata = UpdateError::invalid_metadata("x");
  EXPECT_EQ(metadata.kind(), UpdateError::Kind::InvalidMetadata);
  EXPECT_EQ(metadata.detail(), "x");
  // The same detail under two kinds is not equal, so the kind takes part in the comparison.
  EXPECT_NE(UpdateError::invalid_metadata("x"), UpdateError::unsafe_archive("x"));
  // Told apart by kind from the invalid metadata of the same text.
  EXPECT_EQ(UpdateError::unsafe_profile_path().kind(), UpdateError::Kind::UnsafeProfilePath);
  EXPECT_NE(UpdateError::unsafe_profile_path(), UpdateError::invalid_metadata("unsafe profile path"));
}

TEST(UpdateErrorText, MissingFileFromARealOpen) {
  // Neither the file nor its folder exists, and the flags do not create one, so the open fails
  // with ENOENT and the code passes through OsError into the text.
  auto opened = open_file("/nonexistent-marrowbay-path/file", O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(UpdateError::io(opened.error()).text(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace mb
