// Times a profile backup and its verification side by side with the same
// work done by standard tools: `cp -a` + `sync` for the creation and
// `sha256sum` of the copy for the verification. Host and reference alternate
// in one run, several rounds; the figures are ratios of medians.
//
//   bench_updates_backup [work-folder] [total MiB=1024] [rounds=5]
//
// Rounds 0 runs the host's create and verify once, without the reference
// (for strace or perf).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updates/backup/backup_create.h"
#include "updates/backup/backup_verify.h"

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto const n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool run(std::string const& command) { return std::system(command.c_str()) == 0; }

std::string quoted(fs::path const& path) { return "'" + path.string() + "'"; }

struct Host {
  double create = 0;
  double verify = 0;
};

struct Reference {
  double copy = 0;  // cp -a + sync
  double hash = 0;  // sha256sum of every copied file
};

}  // namespace

int main(int argc, char** argv) {
  fs::path const work = fs::absolute(argc > 1 ? argv[1] : "bench-backup-work");
  std::size_t const mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  int const rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  fs::remove_all(work);
  auto const profile = work / "profile";
  auto const backup = work / "backup";
  auto const copy = work / "copy";
  std::size_t const files = make_profile(profile, mib);
  std::printf("profile: %zu MiB in %zu files, %d rounds\n", mib, files, rounds);

  bool ok = true;
  // Each timed step starts with nothing dirty, so neither side pays for the
  // other's write-back.
  auto const settle = [&] { ok = run("sync") && ok; };
  auto const host = [&] {
    Host took;
    settle();
    took.create = seconds([&] {
      auto made = mb::updates::create_profile_backup(profile.string(), backup.string());
      if (!made) std::fprintf(stderr, "backup failed: %s\n", made.error().text().c_str()), ok = false;
    });
    took.verify = seconds([&] {
      auto checked = mb::updates::verify_profile_backup(backup.string());
      if (!checked) std::fprintf(stderr, "verify failed: %s\n", checked.error().text().c_str()), ok = false;
    });
    fs::remove_all(backup);
    return took;
  };
  auto const reference = [&] {
    Reference took;
    settle();
    took.copy = seconds([&] { ok = run("cp -a " + quoted(profile) + " " + quoted(copy) + " && sync") && ok; });
    took.hash = seconds([&] {
      ok = run("find " + quoted(copy) + " -type f -print0 | xargs -0 sha256sum > /dev/null") && ok;
    });
    fs::remove_all(copy);
    return took;
  };

  if (rounds <= 0) {
    auto const took = host();
    std::printf("create %.2f s, verify %.2f s\n", took.create, took.verify);
    fs::remove_all(work);
    return ok ? 0 : 1;
  }

  std::vector<double> create, verify, host_total, copy_sync, hash, reference_total;
  std::printf("%5s %9s %9s %11s %12s %11s\n", "round", "create", "verify", "cp -a+sync", "sha256sum", "order");
  for (int round = 0; round < rounds; ++round) {
    // Alternate who goes first, so a drift in the machine's load or the
    // disk's state does not favour one side.
    Host h;
    Reference r;
    if (round % 2 == 0) {
      h = host();
      r = reference();
    } else {
      r = reference();
      h = host();
    }
    std::printf("%5d %8.2fs %8.2fs %10.2fs %11.2fs %11s\n", round, h.create, h.verify, r.copy, r.hash,
                round % 2 == 0 ? "host first" : "cp first");
    create.push_back(h.create);
    verify.push_back(h.verify);
    host_total.push_back(h.create + h.verify);
    copy_sync.push_back(r.copy);
    hash.push_back(r.hash);
    reference_total.push_back(r.copy + r.hash);
  }

  std::printf("medians:\n");
  std::printf("  create_profile_backup           %7.2f s\n", median(create));
  std::printf("  verify_profile_backup           %7.2f s\n", median(verify));
  std::printf("  create + verify                 %7.2f s\n", median(host_total));
  std::printf("  cp -a + sync                    %7.2f s\n", median(copy_sync));
  std::printf("  sha256sum of the copy           %7.2f s\n", median(hash));
  std::printf("  cp -a + sync + sha256sum        %7.2f s\n", median(reference_total));
  std::printf("ratios of medians:\n");
  std::printf("  create / (cp -a + sync)                            %5.2fx\n", median(create) / median(copy_sync));
  std::printf("  (create + verify) / (cp -a + sync + sha256sum)     %5.2fx\n",
              median(host_total) / median(reference_total));
  fs::remove_all(work);
  return ok ? 0 : 1;
}
