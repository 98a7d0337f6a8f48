/*
 * Compares files on disk with signed records, either a whole release folder or the single agent
 * file. For a folder, a recursive walk builds a listing, the listing is sorted and matched against
 * the record keys, and only then do several threads check and hash the files. The agent is checked
 * through one descriptor that is handed on to the caller. Both ways end in hash_open_file, which
 * ties the digest to an expected length.
 */
#include "updates/release_verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/unicode.h"
#include "updates/inventory_rules.h"
#include "updates/path_walk.h"
#include "updates/storage.h"

namespace mb::updates {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr std::size_t kHashReadSize = 32'768;
constexpr mode_t kExecutableBits = 0111;

// `folder` is the path to open and `relative` the same place as the inventory names it; both grow
// by one name per level. Entries arrive in whatever order readdir gives, so callers that need an
// order sort afterwards.
Result<void, UpdateError> walk_folder(std::string const& folder, std::string const& relative,
                                      PayloadListing& listing) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return unexpected(UpdateError::io(last_os_error()));
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the work on the previous entry may have left a value in it.
    errno = 0;
    dirent const* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return unexpected(UpdateError::io(last_os_error()));
      return {};
    }
    std::string_view const name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto const full = join_path(folder, name);
    auto status = link_status(full);
    if (!status) return unexpected(UpdateError::io(status.error()));
    auto const inventory = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    if (S_ISDIR(status->st_mode)) {
      MB_TRY(walk_folder(full, inventory, listing));
      continue;
    }
    if (S_ISLNK(status->st_mode))
      return unexpected(UpdateError::invalid_metadata("symlinks are not accepted in payload"));
    if (!S_ISREG(status->st_mode)) return unexpected(UpdateError::invalid_metadata("special file in payload"));
    if (!is_valid_utf8(inventory)) return unexpected(UpdateError::invalid_metadata("non-UTF8 payload path"));
    if (!is_inventory_path(inventory, kBaselineTopFolders))
      return unexpected(UpdateError::invalid_metadata("unsafe path: " + inventory));
    listing.emplace_back(inventory, full);
    // Tested after the append: 4096 files pass and the next one fails. Entries the caller's
    // listing already held count too.
    if (listing.size() > kMaxPayloadFiles)
      return unexpected(UpdateError::invalid_metadata("too many payload files"));
  }
}

UpdateError mismatch(std::string const& inventory) {
  return UpdateError::invalid_metadata("file size/type/mode mismatch: " + inventory);
}

// One listed file: a regular file of the listed size, the listed executable
// bit, and the listed hash.
Result<void, UpdateError> verify_listed_file(std::string const& inventory, std::string const& full,
                                             FileRecord const& record) {
  // Comparing the size first spares hashing a file that cannot match.
  auto status = link_status(full);
  if (!status) return unexpected(UpdateError::io_reading(status.error(), full));
  if (!S_ISREG(status->st_mode) || static_cast<std::uint64_t>(status->st_size) != record.bytes)
    return unexpected(mismatch(inventory));
  auto followed = path_status(full);
  if (!followed) return unexpected(UpdateError::io_reading(followed.error(), full));
  // One executable bit of the three is enough, so 0755 and 0100 count as executable and 0644 does
  // not. The test works both ways: a bit the record does not list is refused as well.
  bool const has_exec_bit = (followed->st_mode & kExecutableBits) != 0;
  if (has_exec_bit != record.executable) return unexpected(mismatch(inventory));
  auto digest = hash_regular_file(full);
  if (!digest) return unexpected(std::move(digest).error());
  if (*digest != record.sha256) return unexpected(UpdateError::invalid_metadata("file hash mismatch: " + inventory));
  return {};
}

// Checks the files on several threads; each file's checks are independent
// and read-only, so reporting the failure of the lowest index gives exactly
// the error a check in sorted order would give.
Result<void, UpdateError> verify_listed_files(PayloadListing const& listing, FileMap const& files) {
  std::vector<FileRecord const*> records;
  records.reserve(listing.size());
  // The find result is used without a test, so every listed path must be a key of `files`;
  // verify_release_directory has settled that before it calls here.
  for (auto const& [inventory, full] : listing) records.push_back(&files.find(inventory)->second);

  std::vector<std::optional<UpdateError>> errors(listing.size());
  std::atomic<std::size_t> next{0};
  // The listing's size stands for "no failure", since no index reaches it.
  std::atomic<std::size_t> first_failure{listing.size()};
  auto work = [&] {
    while (true) {
      auto const index = next.fetch_add(1, std::memory_order_relaxed);
      // Indexes are handed out in rising order, so once one lies past the lowest failure, all
      // later ones do too and the thread can stop. Lower indexes are still checked, as one of them
      // may yet fail.
      if (index >= listing.size() || index > first_failure.load(std::memory_order_relaxed)) return;
      auto checked = verify_listed_file(listing[index].first, listing[index].second, *records[index]);
      if (checked) continue;
      // Each index goes to one thread, so no two write the same slot, and the slots are read only
      // after the joins. No lock is needed.
      errors[index] = std::move(checked).error();
      auto seen = first_failure.load();
      // Lowers the shared minimum. If 7 is stored and 3 fails, 3 replaces it; if 3 is stored, 7
      // ends the loop at once. A failed exchange reloads `seen`, so the comparison is made against
      // the newest value.
      while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
      }
    }
  };

  auto const cores = std::max(1u, std::thread::hardware_concurrency());
  // The calling thread counts as one: 4 cores and 100 files start 3 helpers. An empty listing
  // starts none, and work() then returns at once.
  auto const wanted = std::min<std::size_t>({cores, 8, listing.size()});
  // Declared outside the try so that helpers already started are still joined when a later start
  // throws; destroying a joinable thread would end the process.
  std::vector<std::thread> helpers;
  try {
    for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(work);
  } catch (...) {
    // Fewer threads only make it slower.
  }
  work();
  for (auto& helper : helpers) helper.join();

  auto const failed = first_failure.load();
  if (failed < listing.size()) return unexpected(std::move(*errors[failed]));
  return {};
}

}  // namespace

Result<void, UpdateError> walk_payload_tree(std::string const& root, std::string const& folder,
                                            PayloadListing& listing) {
  std::string relative;
  // Drops the root and the slash after it: "/r" and "/r/bin" leave "bin", and so does a root of
  // "/r/". `folder` must be `root` or lie under it, since only lengths are compared.
  if (folder.size() > root.size()) relative = folder.substr(root.size() + (root.ends_with('/') ? 0 : 1));
  return walk_folder(folder, relative, listing);
}

Result<void, UpdateError> verify_release_directory(std::string const& folder, FileMap const& files) {
  MB_TRY(open_metadata_dir(folder));
  auto status = link_status(folder);
  if (!status) return unexpected(UpdateError::io(status.error()));
  if (!S_ISDIR(status->st_mode)) return unexpected(UpdateError::invalid_metadata("payload root must be a real directory"));
  PayloadListing listing;
  MB_TRY(walk_payload_tree(folder, folder, listing));
  // This order is what makes the lowest failing index the first fault by path.
  std::sort(listing.begin(), listing.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
  // Paths from one walk are distinct, so equal counts and every listed path being a key prove the
  // two sets equal. One extra file hiding one absent file keeps the counts equal but fails the key
  // test.
  bool const same_keys = listing.size() == files.size() &&
                         std::all_of(listing.begin(), listing.end(),
                                     [&](auto const& entry) { return files.contains(entry.first); });
  if (!same_keys) return unexpected(UpdateError::invalid_metadata("directory does not exactly match signed inventory"));
  return verify_listed_files(listing, files);
}

Result<std::string, UpdateError> hash_open_file(int fd, std::uint64_t expected_size) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hasher;
  std::uint64_t total = 0;
  alignas(64) unsigned char buffer[kHashReadSize];
  while (true) {
    auto got = read_some(fd, buffer, sizeof buffer);
    if (!got) return unexpected(UpdateError::io(got.error()));
    if (*got == 0) break;
    total += *got;
    // Stops as soon as the file outgrows its expected size, so one that keeps growing cannot keep
    // the loop running.
    if (total > expected_size) return unexpected(UpdateError::invalid_metadata("file changed while hashing"));
    hasher.update(ByteView(buffer, *got));
  }
  auto after = fd_status(fd);
  if (!after) return unexpected(UpdateError::io(after.error()));
  // The total catches a file that became shorter; the fresh status catches one that grew after its
  // end was read.
  if (total != expected_size || static_cast<std::uint64_t>(after->st_size) != expected_size)
    return unexpected(UpdateError::invalid_metadata("file changed while hashing"));
  return hex_lower(hasher.finish());
}

namespace {

// The error of hashing the file at `path`, naming it when a read failed.
UpdateError hash_error(std::string const& path, UpdateError error) {
  // Errors of another kind, or with a file already named, pass through unchanged.
  if (error.kind() != UpdateError::Kind::Io || !error.file().empty()) return error;
  return UpdateError::io_reading(error.os_error(), path);
}

}  // namespace

Result<std::string, UpdateError> hash_regular_file(std::string const& path) {
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW);
  if (!file) return unexpected(UpdateError::io_reading(file.error(), path));
  // Type and size come from the open descriptor, so they belong to the file that is hashed even if
  // the path is given to another one meanwhile.
  auto status = fd_status(file->get());
  if (!status) return unexpected(UpdateError::io_reading(status.error(), path));
  if (!S_ISREG(status->st_mode))
    return unexpected(UpdateError::invalid_metadata("cannot hash a non-regular file or reparse point"));
  auto digest = hash_open_file(file->get(), static_cast<std::uint64_t>(status->st_size));
  if (!digest) return unexpected(hash_error(path, std::move(digest).error()));
  return digest;
}

Result<AgentImage, UpdateError> open_verified_agent(std::string const& path, FileRecord const& record) {
  auto const refused = [] { return UpdateError::invalid_metadata("agent is not a verified regular executable"); };
  // Non-blocking: a FIFO in the agent's place must not hang the start.
  auto file = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) {
    // With O_NOFOLLOW a link in the last place fails with ELOOP, which is reported as a refused
    // agent rather than a read error.
    if (file.error().code == ELOOP) return unexpected(refused());
    return unexpected(UpdateError::io_reading(file.error(), path));
  }
  auto before = fd_status(file->get());
  if (!before) return unexpected(UpdateError::io_reading(before.error(), path));
  if (!S_ISREG(before->st_mode) || !record.executable ||
      static_cast<std::uint64_t>(before->st_size) != record.bytes)
    return unexpected(refused());
  auto digest = hash_open_file(file->get(), record.bytes);
  if (!digest) return unexpected(hash_error(path, std::move(digest).error()));
  if (*digest != record.sha256) return unexpected(refused());
  auto after = fd_status(file->get());
  if (!after) return unexpected(UpdateError::io_reading(after.error(), path));
  // An overwrite of the same length leaves the size as it was, so the identity and times are
  // compared too.
  if (!same_file_state(*before, *after)) return unexpected(UpdateError::invalid_metadata("file changed while hashing"));
  if ((before->st_mode & kExecutableBits) == 0)
    return unexpected(UpdateError::invalid_metadata("agent has no executable mode bit"));
  char head[2] = {};
  // pread takes its own offset, so it reads the first bytes although hashing left the descriptor
  // at the end. A file shorter than two bytes is no script.
  auto got = ::pread(file->get(), head, sizeof head, 0);
  if (got < 0) return unexpected(UpdateError::io_reading(last_os_error(), path));
  // `before` goes along as the state that a later same_file_state call can compare with.
  return AgentImage{std::move(*file), *before, got == 2 && head[0] == '#' && head[1] == '!', record};
}

bool same_file_state(struct stat const& checked, struct stat const& now) {
  auto const same_time = [](struct timespec const& a, struct timespec const& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // The change time is compared as well because a program can set the modification time back. The
  // access time is left out, since reading the file may move it.
  return checked.st_dev == now.st_dev && checked.st_ino == now.st_ino && checked.st_size == now.st_size &&
         same_time(checked.st_mtim, now.st_mtim) && same_time(checked.st_ctim, now.st_ctim);
}

}  // namespace mb::updates
