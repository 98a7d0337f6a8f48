/*
 * Builds profiles, payloads and staged releases on disk and turns a folder tree into a map that
 * two moments can be compared by. UpdateFixture runs the writers in order: payload, update
 * storage, sample profile, then the release and the pending pointer that names it. A test takes
 * profile_state before it acts and again afterwards, and equal maps mean equal names, types and
 * contents.
 */
#include "backup_test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "updates/metadata_files.h"
#include "updates/storage.h"

namespace mb::updates::testing {
namespace fs = std::filesystem;

// A missing root gives the same empty map as an empty folder.
std::map<std::string, std::string> tree_state(std::string const& root, bool with_modes) {
  std::map<std::string, std::string> state;
  if (!exists(root)) return state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto const rel = fs::relative(it->path(), root).string();
    auto const path = it->path().string();
    // Tested first because is_directory follows links and would record a link to a folder as "d".
    if (it->is_symlink()) {
      state[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      state[rel] = "d";
    } else {
      struct stat status {};
      ::lstat(path.c_str(), &status);
      // The mode is written in decimal, so 0644 shows as f420. Without modes the text starts with
      // "f:".
      state[rel] = "f" + (with_modes ? std::to_string(status.st_mode & 07777) : "") + ":" + read_file(path);
    }
  }
  return state;
}

std::map<std::string, std::string> profile_state(std::string const& data_dir) {
  auto state = tree_state(data_dir);
  // Matches by prefix, so a profile item whose name merely begins with payload is left out of the
  // comparison too.
  std::erase_if(state, [](auto const& item) {
    return item.first.starts_with("code-updates") || item.first.starts_with("payload");
  });
  return state;
}

void write_sample_profile(std::string const& data_dir) {
  write_file(data_dir + "/settings.json", R"({"theme":"dark"})");
  write_file(data_dir + "/workspace.json", "{}");
  write_file(data_dir + "/project-work.sqlite", std::string(70'000, 'p'));
  write_file(data_dir + "/vault/notes/a.json", "note a");
  write_file(data_dir + "/vault/notes/Big Note.md", "copied: not portable");
  // One byte more than the inventory's data column may hold; exact.bin below is exactly at that
  // limit.
  write_file(data_dir + "/vault/large.bin", std::string(65'537, 'L'));
  write_file(data_dir + "/vault/exact.bin", std::string(65'536, 'E'));
  fs::create_directories(data_dir + "/vault/empty");
  fs::create_directories(data_dir + "/images");
  write_file(data_dir + "/Local State", "local");
  write_file(data_dir + "/cloud-storage/connections.enc", "secret");
  write_file(data_dir + "/local-history/2024/one.txt", "history");
}

void write_baseline(UpdateRuntime const& runtime) {
  write_payload(runtime.payload_root, {{"frontend/index.html", "<base>"}, {"agent/run", "#!", true}});
}

Pointer stage_release(UpdateRuntime const& runtime, std::string const& version, int extra_data_files) {
  auto files = sample_release_files();
  // Puts the version into the first file, so two staged versions differ in content. The sample
  // list must not be empty.
  files[0].content = "<html>" + version + "</html>";
  for (int i = 0; i < extra_data_files; ++i) files.push_back({"data/part-" + std::to_string(i) + ".json", "{}"});
  // Signed after the extra files were added, and the same list is then written out, so manifest
  // and folder agree.
  Pointer pointer{version, version + "-release", signed_manifest(version, files)};
  write_payload(runtime.storage_root + "/releases/" + pointer.directory, files);
  write_file(runtime.storage_root + "/staged/" + version + ".json", pointer_pretty(pointer) + "\n");
  return pointer;
}

void write_pending(UpdateRuntime const& runtime, std::string const& version) {
  write_file(runtime.storage_root + "/pending.json", pending_pointer_pretty(PendingPointer{version}) + "\n");
}

UpdateFixture::UpdateFixture(bool pending) : runtime(test_runtime(scratch / "data")) {
  fs::create_directories(runtime.data_dir);
  write_baseline(runtime);
  // A constructor cannot use ASSERT, which returns from the function, so a failed setup throws.
  if (auto made = ensure_update_storage(runtime); !made) throw std::runtime_error(made.error().text());
  write_sample_profile(runtime.data_dir);
  if (pending) {
    stage_release(runtime, "1.2.3");
    write_pending(runtime, "1.2.3");
  }
}

}  // namespace mb::updates::testing
