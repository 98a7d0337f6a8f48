#include "updates/update_error.h"

namespace mb {

UpdateError UpdateError::io(OsError error) { return {Kind::Io, std::move(error), {}}; }
UpdateError UpdateError::io_explained(OsError error, std::string explanation) {
  return {Kind::Io, std::move(error), std::move(explanation)};
}
UpdateError UpdateError::invalid_metadata(std::string message) { return {Kind::InvalidMetadata, {}, std::move(message)}; }
UpdateError UpdateError::untrusted_signature() { return {Kind::UntrustedSignature, {}, {}}; }
UpdateError UpdateError::incompatible_runtime() { return {Kind::IncompatibleRuntime, {}, {}}; }
UpdateError UpdateError::unsafe_archive(std::string message) { return {Kind::UnsafeArchive, {}, std::move(message)}; }
UpdateError UpdateError::unsafe_profile_path() { return {Kind::UnsafeProfilePath, {}, "unsafe profile path"}; }

std::string UpdateError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + os_error_.text() + (detail_.empty() ? "" : ". " + detail_);
    case Kind::InvalidMetadata:
    case Kind::UnsafeProfilePath:
      return "invalid update metadata: " + detail_;
    case Kind::UntrustedSignature:
      return "signature is missing or not trusted";
    case Kind::IncompatibleRuntime:
      return "update is incompatible with this immutable runtime; install the full runtime";
    case Kind::UnsafeArchive:
      return "unsafe archive: " + detail_;
  }
  return {};
}

}  // namespace mb
