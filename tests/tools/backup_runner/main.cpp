// One start's boot selection over a prepared data folder, as a process of
// its own, so that a test can kill it with SIGKILL anywhere in the profile
// backup and then run the next start.
//
//   backup_runner prepare <data-dir>   writes baseline, storage, a pending
//                                      update and a profile; prints the
//                                      storage root
//   backup_runner start <data-dir> <boot-id>
//                                      select_boot_runtime; prints
//                                      "trial <version>" or "boot <version>"
//
// While it starts, the runner reports on standard output the steps that
// decide when a backup is complete: "syncfs" and every rename (with the
// target's name), each once before and once after ("... done"). With
// BACKUP_RUNNER_PAUSE_AT naming one of these reports it sleeps
// BACKUP_RUNNER_PAUSE_MS after it, so that a kill lands between that report
// and the next step. Both live only in this program: it defines syncfs and
// rename itself, ahead of the C library's.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "backup_test_support.h"
#include "updates/boot_selection.h"
#include "updates/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace mb::updates;

bool reporting = false;  // only while a start runs

void report(std::string const& line) {
  if (!reporting) return;
  auto const text = line + "\n";
  // Unbuffered: the test must see the line before the step runs.
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(3);
  static char const* const pause_at = std::getenv("BACKUP_RUNNER_PAUSE_AT");
  static long const pause_ms = [] {
    char const* value = std::getenv("BACKUP_RUNNER_PAUSE_MS");
    return value != nullptr ? std::atol(value) : 0L;
  }();
  if (pause_at != nullptr && line == pause_at) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
}

std::string name_of(char const* path) { return fs::path(path).filename().string(); }

// The unit tests' sample profile plus enough packed and copied files that
// the backup takes a while, varied modes (which the backup must never
// change), a link beside the entries, and a large last entry so the final
// flush has real work.
void write_profile(std::string const& data) {
  testing::write_sample_profile(data);
  for (int i = 0; i < 400; ++i) {
    testing::write_file(data + "/vault/bulk/note-" + std::to_string(i) + ".json", std::string(4096 + i, 'a' + i % 26),
                    i % 3 == 0 ? 0600 : 0644);
  }
  for (int i = 0; i < 30; ++i) {
    testing::write_file(data + "/files/Scan " + std::to_string(i) + ".PDF", std::string(70'000, 'A' + i % 26),
                    i % 2 == 0 ? 0640 : 0755);
  }
  std::string archive(4 << 20, '\0');
  for (std::size_t at = 0; at < archive.size(); ++at) archive[at] = static_cast<char>((at * 131) >> 7);
  testing::write_file(data + "/local-history/2024/Archive.bin", archive, 0600);
  fs::permissions(data + "/vault/bulk", fs::perms::owner_all);
  fs::permissions(data + "/files", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_symlink("settings.json", data + "/Shortcut");
}

int prepare(std::string const& data) {
  auto const runtime = testing::test_runtime(data);
  fs::create_directories(data);
  testing::write_baseline(runtime);
  if (auto made = ensure_update_storage(runtime); !made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  write_profile(data);
  testing::stage_release(runtime, "1.2.3");
  testing::write_pending(runtime, "1.2.3");
  std::printf("%s\n", runtime.storage_root.c_str());
  return 0;
}

int start(std::string const& data, std::string const& boot_id) {
  reporting = true;
  auto selection = select_boot_runtime(testing::test_runtime(data), boot_id);
  reporting = false;
  if (!selection) {
    std::fprintf(stderr, "%s\n", selection.error().text().c_str());
    return 1;
  }
  std::printf("%s %s\n", selection->trial ? "trial" : "boot", selection->version.c_str());
  return 0;
}

}  // namespace

extern "C" int syncfs(int fd) noexcept {
  report("syncfs");
  int const result = static_cast<int>(::syscall(SYS_syncfs, fd));
  report("syncfs done");
  return result;
}

extern "C" int rename(char const* from, char const* to) noexcept {
  using Rename = int (*)(char const*, char const*);
  static auto const next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  report("rename " + name_of(to));
  int const result = next(from, to);
  report("rename " + name_of(to) + " done");
  return result;
}

int main(int argc, char** argv) {
  std::string const mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 3) return prepare(argv[2]);
  if (mode == "start" && argc == 4) return start(argv[2], argv[3]);
  std::fprintf(stderr, "usage: backup_runner prepare <data-dir> | start <data-dir> <boot-id>\n");
  return 2;
}
