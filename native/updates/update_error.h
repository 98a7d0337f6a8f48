// The one error type of the update component. Callers show text(); one that
// must tell a failure apart branches on kind(), never on the text. Each
// kind's text is user-visible behaviour.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/os_error.h"
#include "core/result.h"

namespace mb {

class UpdateError {
 public:
  enum class Kind {
    Io = 0,
    InvalidMetadata = 1,
    UntrustedSignature = 2,
    IncompatibleRuntime = 3,
    UnsafeArchive = 4,
    UnsafeProfilePath = 5,
  };

  // Only so that Result<void, UpdateError> can hold one; use the named
  // constructors below.
  UpdateError() = default;

  // What a disk stopped: the profile backup before a trial, the rollback
  // of one, any other step of the start, or the confirmation of a trial.
  enum class Step { backup, rollback, start, confirmation };
  // What the disk holds that the explanation names: the profile folder
  // (which holds the update storage too), or the file being read.
  enum class Holding { profile_folder, file };

  // What a full disk (ENOSPC) lacks for a step to complete: space, file
  // entries (inodes) or both, and about how much (0: not known). Neither
  // counts as space.
  struct Shortfall {
    bool space = false;
    bool entries = false;
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;  // files or folders to remove
  };

  // The OS error of the failing call, unchanged.
  static UpdateError io(OsError error);
  static UpdateError io_errno(int code) { return io(OsError{code}); }
  // The same, of a call that read the file at `path`, which an explanation
  // of the error names (its text alone does not).
  static UpdateError io_reading(OsError error, std::string path);
  // The Io error of a step that the disk holding the profile folder (or the
  // file) at `path` stopped, with what it means for the user after the OS
  // error's description: a full disk (what it lacks, as `shortfall` says), a
  // read or write error (EIO) or a read-only disk (EROFS), the path, what to
  // do, and what becomes of the backup (kept for the next start's restore),
  // of the update (it waits, or is rolled back unless confirmed) or of the
  // start (reopen the app). Another OS error is io(error).
  static UpdateError stopped_on_disk(OsError error, Step step, std::string const& path, Shortfall shortfall,
                                     Holding holding = Holding::profile_folder);
  static UpdateError invalid_metadata(std::string message);
  static UpdateError untrusted_signature();
  static UpdateError incompatible_runtime();
  static UpdateError unsafe_archive(std::string message);
  // A profile path with a component that is "..", not UTF-8 or holds "\":
  // shown as the invalid metadata "unsafe profile path".
  static UpdateError unsafe_profile_path();

  Kind kind() const { return kind_; }
  // The message of InvalidMetadata / UnsafeArchive / UnsafeProfilePath, or
  // the explanation of an Io error (empty otherwise).
  std::string const& detail() const { return detail_; }
  // The OS error of an Io error (code 0 otherwise).
  OsError const& os_error() const { return os_error_; }
  // The file of an io_reading error (empty otherwise).
  std::string const& file() const { return file_; }
  // An Io error that stopped_on_disk explains: a full, failing or
  // read-only disk.
  bool disk_failure() const;
  // An Io error that carries its explanation already.
  bool explained() const { return kind_ == Kind::Io && !detail_.empty(); }

  // "I/O error: No such file or directory (os error 2)" (followed by ". "
  // and the explanation of a stopped step),
  // "invalid update metadata: <message>" (UnsafeProfilePath too),
  // "unsafe archive: <message>", or
  // the fixed text of the two kinds without detail.
  std::string text() const;

  bool operator==(UpdateError const&) const = default;

 private:
  UpdateError(Kind kind, OsError os_error, std::string detail)
      : kind_(kind), os_error_(std::move(os_error)), detail_(std::move(detail)) {}

  Kind kind_ = Kind::Io;
  OsError os_error_;
  std::string detail_;
  std::string file_;
};

// Decimal units rounded up, so never less than `bytes`: "336 KB" (whole
// kilobytes below a megabyte), "2.4 MB" (tenths below ten), "13 MB".
std::string readable_size(std::uint64_t bytes);

}  // namespace mb
