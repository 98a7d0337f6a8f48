// Times a profile backup and its verification against cp -a + sha256sum.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "updates/backup_create.h"
#include "updates/backup_verify.h"

namespace {

namespace fs = std::filesystem;

void write(fs::path const& path, std::size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31 + seed) & 0xff);
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Returns the number of files written.
std::size_t make_profile(fs::path const& root, std::size_t total_mib) {
  std::size_t const total = total_mib << 20;
  std::size_t written = 0;
  std::size_t files = 0;
  write(root / "settings.json", 2048, 1);
  // A quarter in 20,000-ish small portable files (packed).
  for (unsigned i = 0; written < total / 4; ++i, ++files) {
    auto const size = 4096 + (i % 16) * 2048;
    write(root / "vault" / ("d" + std::to_string(i / 500)) / ("note-" + std::to_string(i) + ".json"), size, i);
    written += size;
  }
  // A quarter in 256 KiB files with non-portable names (copied).
  for (unsigned i = 0; written < total / 2; ++i, ++files) {
    write(root / "files" / ("Attachment " + std::to_string(i) + ".PDF"), 256 << 10, i);
    written += 256 << 10;
  }
  // The rest in a few large files.
  for (unsigned i = 0; written < total; ++i, ++files) {
    write(root / "images" / ("large-" + std::to_string(i) + ".bin"), 128 << 20, i);
    written += 128 << 20;
  }
  return files;
}

template <class F>
double seconds(F&& work) {
  auto const start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path const work = fs::absolute(argc > 1 ? argv[1] : "bench-backup-work");
  std::size_t const mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  fs::remove_all(work);
  auto const profile = work / "profile";
  std::size_t const files = make_profile(profile, mib);
  std::printf("profile: %zu MiB in %zu files\n", mib, files);
  std::system("sync");

  bool ok = true;
  double const create = seconds([&] {
    auto made = mb::updates::create_profile_backup(profile.string(), (work / "backup").string());
    if (!made) std::fprintf(stderr, "backup failed: %s\n", made.error().text().c_str()), ok = false;
  });
  double const verify = seconds([&] {
    auto checked = mb::updates::verify_profile_backup((work / "backup").string());
    if (!checked) std::fprintf(stderr, "verify failed: %s\n", checked.error().text().c_str()), ok = false;
  });
  auto const copy_command = "cp -a '" + profile.string() + "' '" + (work / "copy").string() + "'";
  double const copy = seconds([&] { ok = std::system(copy_command.c_str()) == 0 && ok; });
  auto const hash_command = "find '" + (work / "copy").string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  double const hash = seconds([&] { ok = std::system(hash_command.c_str()) == 0 && ok; });

  double const size = static_cast<double>(mib);
  std::printf("create_profile_backup  %7.2f s  %7.1f MiB/s\n", create, size / create);
  std::printf("verify_profile_backup  %7.2f s  %7.1f MiB/s\n", verify, size / verify);
  std::printf("cp -a                  %7.2f s  %7.1f MiB/s\n", copy, size / copy);
  std::printf("sha256sum of the copy  %7.2f s  %7.1f MiB/s\n", hash, size / hash);
  std::printf("cp -a + sha256sum      %7.2f s\n", copy + hash);
  fs::remove_all(work);
  return ok ? 0 : 1;
}
