// Writes a payload of a few thousand files (600 MB by default) into a
// scratch folder, then times verify_release_directory on it (all cores and
// pinned to one core) and `sha256sum` over the same files, page cache warm.
//
//   bench_release_verify [files=3000] [megabytes=600] [folder=$TMPDIR]
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "updates/release_verify.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const files = argc > 1 ? std::stoul(argv[1]) : 3000;
  std::size_t const megabytes = argc > 2 ? std::stoul(argv[2]) : 600;
  auto const base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  // mkdtemp replaces the six X in place, so the name must be a writable string and holds the real
  // folder afterwards.
  auto root_template = (base / "mb-bench-release-XXXXXX").string();
  if (!mkdtemp(root_template.data())) return 1;
  auto const root = fs::canonical(root_template).string();

  // Sizes vary around the mean so that small and large files both occur.
  std::mt19937_64 random(42);
  // With the defaults the mean is 600,000,000 / 3000 = 200,000 bytes and sizes run from 50,000 to
  // 350,000, whose middle is the mean again.
  std::size_t const mean = megabytes * 1'000'000 / files;
  std::uniform_int_distribution<std::size_t> size_of(mean / 4, mean * 7 / 4);
  mb::updates::FileMap map;
  // The drawn sizes rarely add up to exactly the requested megabytes, so the rates are worked out
  // from this sum.
  std::uint64_t total = 0;
  std::vector<std::uint64_t> block(1 << 17);
  char const* const tops[] = {"frontend", "data", "skills", "agent"};
  for (std::size_t i = 0; i < files; ++i) {
    // File 41 becomes data/d4/f41, since 41 % 4 is 1 and 41 % 37 is 4. The running number at the
    // end keeps every path unique.
    auto const inventory = std::string(tops[i % 4]) + "/d" + std::to_string(i % 37) + "/f" + std::to_string(i);
    fs::create_directories((fs::path(root) / inventory).parent_path());
    std::size_t const size = size_of(random);
    std::string content(size, '\0');
    // A size need not be a multiple of 8: for 13 bytes the second word gives only its first 5.
    for (std::size_t at = 0; at < size; at += 8) {
      auto const word = random();
      std::memcpy(content.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    std::ofstream(fs::path(root) / inventory, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    // Keyed by the path relative to the root. The digest comes from the bytes in memory, so the
    // verification also notices a file that was not written as intended.
    map[inventory] = {mb::sha256_hex(content), size, false};
    total += size;
  }
  double const mb_total = static_cast<double>(total) / 1e6;
  std::printf("payload: %zu files, %.1f MB in %s\n", files, mb_total, root.c_str());

  // Keeps the fastest of three runs, the one least disturbed by other work; the start value is far
  // above any real time. A failed verification ends the program, as its time would mean nothing.
  auto const run_verify = [&](char const* label) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      auto const start = Clock::now();
      auto const result = mb::updates::verify_release_directory(root, map);
      double const took = seconds_since(start);
      if (!result) {
        std::printf("verify failed: %s\n", result.error().text().c_str());
        std::exit(1);
      }
      best = std::min(best, took);
    }
    std::printf("%-28s %7.3f s  %8.1f MB/s\n", label, best, mb_total / best);
  };
  auto const run_sha256sum = [&] {
    double best = 1e9;
    // Names are passed separated by NUL bytes, and find runs only if the cd worked, so no other
    // folder is ever hashed.
    auto const command = "cd '" + root + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
    for (int round = 0; round < 3; ++round) {
      auto const start = Clock::now();
      if (std::system(command.c_str()) != 0) std::printf("sha256sum failed\n");
      best = std::min(best, seconds_since(start));
    }
    std::printf("%-28s %7.3f s  %8.1f MB/s\n", "sha256sum (one process)", best, mb_total / best);
  };

  run_sha256sum();  // also warms the page cache
  run_verify("verify_release_directory");
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // Threads and processes started from here on inherit this mask, and nothing widens it again. The
  // runs on all cores must therefore come first, and the last sha256sum line shows a pinned run
  // too.
  sched_setaffinity(0, sizeof one, &one);
  run_verify("verify, pinned to one core");
  run_sha256sum();

  fs::remove_all(root);
  return 0;
}
