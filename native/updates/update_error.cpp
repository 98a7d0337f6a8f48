#include "updates/update_error.h"

#include <array>
#include <cerrno>

#include "core/utf8_error.h"

namespace mb {

namespace {


// "about 12 files or folders", "some files or folders".
std::string files_or_folders(std::uint64_t count) {
  if (count == 0) return "some files or folders";
  return "about " + std::to_string(count) + (count == 1 ? " file or folder" : " files or folders");
}

// What the disk is short of: "is full", "has no free file entries left
// (it still has space)", or both.
std::string full_disk(UpdateError::Shortfall const& shortfall) {
  if (!shortfall.entries) return "is full";
  return shortfall.space ? "is full and has no free file entries left"
                         : "has no free file entries left (it still has space)";
}

// What to free on a full disk: "Free about 2 KB", "Remove some files or
// folders", or both.
std::string what_to_free(UpdateError::Shortfall const& shortfall) {
  bool const space = shortfall.space || !shortfall.entries;
  std::string const bytes = shortfall.bytes != 0 ? "about " + readable_size(shortfall.bytes) : "some space";
  if (!shortfall.entries) return "Free " + bytes;
  if (!space) return "Remove " + files_or_folders(shortfall.files);
  return "Free " + bytes + " and remove " + files_or_folders(shortfall.files);
}

}  // namespace

UpdateError UpdateError::io(OsError error) { return {Kind::Io, std::move(error), {}}; }

UpdateError UpdateError::io_reading(OsError error, std::string path) {
  auto read = io(std::move(error));
  read.file_ = std::move(path);
  return read;
}

bool UpdateError::disk_failure() const {
  auto const code = os_error_.code;
  return kind_ == Kind::Io && (code == ENOSPC || code == EIO || code == EROFS);
}

UpdateError UpdateError::stopped_on_disk(OsError error, Step step, std::string const& path, Shortfall shortfall,
                                         Holding holding) {
  if (!io(error).disk_failure()) return io(std::move(error));
  std::string disk;
  std::string to_do;
  switch (error.code) {
    case ENOSPC:
      disk = full_disk(shortfall);
      to_do = what_to_free(shortfall) + " on that disk";
      break;
    case EIO:
      disk = "reported a read or write error";
      to_do = "Check that disk";
      break;
    default:  // EROFS
      disk = "is read-only";
      to_do = "Make it writable";
      break;
  }
  // "disk holding the profile folder is full: /home/me/.config/Pinewell Live. "
  auto const where = std::string("disk holding the ") + (holding == Holding::file ? "file " : "profile folder ") +
                     disk + ": " + utf8_lossy(path) + ". ";
  std::string explanation;
  switch (step) {
    case Step::backup:
      // The caller's notice has said that the update was deferred.
      explanation = "The " + where + to_do + "; the update waits until the app offers it again.";
      break;
    case Step::rollback:
      explanation = "The previous version could not be restored because the " + where;
      // A read or write error may pass by itself: the next start may simply succeed.
      explanation += error.code == EIO ? "Reopen the app to try the restore again, and check that disk if the error "
                                         "comes back; the backup is kept until the restore completes."
                                       : to_do + " and reopen the app to complete the restore; the backup is kept "
                                                 "until then.";
      break;
    case Step::start:
      // The caller's line has said that the app could not start.
      explanation = "The " + where +
                    (error.code == EIO ? "Reopen the app to try again, and check that disk if the error comes back."
                                       : to_do + " and reopen the app.");
      break;
    case Step::confirmation:
      // The trial stays: the watchdog or the next start rolls it back.
      explanation = "The update could not be confirmed because the " + where + to_do +
                    "; the update is rolled back unless a confirmation succeeds in time.";
      break;
  }
  auto stopped = UpdateError{Kind::Io, std::move(error), std::move(explanation)};
  if (holding == Holding::file) stopped.file_ = path;
  return stopped;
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

std::string readable_size(std::uint64_t bytes) {
  auto const kilobytes = (bytes + 999) / 1000;
  if (kilobytes < 1000) return std::to_string(kilobytes) + " KB";
  constexpr std::array<char const*, 3> kUnits = {" MB", " GB", " TB"};
  std::uint64_t unit = 1'000'000;
  for (std::size_t i = 0;; ++i, unit *= 1000) {
    auto const tenths = (bytes + unit / 10 - 1) / (unit / 10);
    if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + kUnits[i];
    auto const whole = (bytes + unit - 1) / unit;
    if (whole < 1000 || i + 1 == kUnits.size()) return std::to_string(whole) + kUnits[i];
  }
}

}  // namespace mb
