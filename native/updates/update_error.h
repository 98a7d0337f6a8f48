// The one error type of the update component. Callers show text(); one that
// must tell a failure apart branches on kind(), never on the text. Each
// kind's text is user-visible behaviour.
#pragma once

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

  // The OS error of the failing call, unchanged.
  static UpdateError io(OsError error);
  // The same, with what the failure means for the user after the OS
  // error's description: "I/O error: <description>. <explanation>".
  static UpdateError io_explained(OsError error, std::string explanation);
  static UpdateError io_errno(int code) { return io(OsError{code}); }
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

  // "I/O error: No such file or directory (os error 2)" (followed by ". "
  // and the explanation of one that has it),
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
};

}  // namespace mb
