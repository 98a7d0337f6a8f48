// Times the agent's check before its start (open_verified_agent) beside
// `sha256sum` of the same file, alternating, and reports the shared memory
// the checked agent holds while it waits for its start.
//
//   bench_agent_check [megabytes=200] [rounds=7] [folder=$TMPDIR]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's list keeps its order. An even count gives the upper of the
// two middle values: 7 timings yield the fourth smallest, 4 yield the third.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The system's shared memory in kB, which memory files count towards.
long shared_memory_kb() {
  // Read by threes, as in "Shmem: 1234 kB". The figure covers the whole system, so it only means
  // something as a difference between two readings.
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  long value = 0;
  std::string unit;
  while (meminfo >> name >> value >> unit) {
    if (name == "Shmem:") return value;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t const megabytes = argc > 1 ? std::stoul(argv[1]) : 200;
  int const rounds = argc > 2 ? std::stoi(argv[2]) : 7;
  auto const base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  // The process id keeps two runs in the same folder from overwriting each other's file.
  auto const path = (base / ("mb-bench-agent-" + std::to_string(::getpid()))).string();

  std::string content(megabytes * 1'000'000, '\0');
  // The fixed seed gives the same bytes on every run, so timings of separate runs compare.
  std::mt19937_64 random(42);
  for (std::size_t at = 0; at < content.size(); at += 8) {
    auto const word = random();
    std::memcpy(content.data() + at, &word, std::min<std::size_t>(8, content.size() - at));
  }
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything opens it.
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  fs::permissions(path, fs::perms::owner_all);
  mb::updates::FileRecord const record{mb::sha256_hex(content), content.size(), true};
  content = {};

  std::vector<double> checks, references;
  long held_kb = 0;
  auto const command = "sha256sum '" + path + "' > /dev/null";
  for (int round = 0; round < rounds; ++round) {
    // Each goes first in turn, so neither always meets the colder cache.
    for (int turn = 0; turn < 2; ++turn) {
      // Round 0 runs the check and then sha256sum; in round 1 the sums are 1 and 2, so sha256sum
      // runs first.
      if ((round + turn) % 2 == 0) {
        long const before = shared_memory_kb();
        auto const start = Clock::now();
        auto image = mb::updates::open_verified_agent(path, record);
        checks.push_back(seconds_since(start));
        if (!image) {
          std::printf("check failed: %s\n", image.error().text().c_str());
          return 1;
        }
        // `image` is still in scope here, so what it holds is counted. It goes at the end of this
        // branch, before the next round reads `before`.
        held_kb = std::max(held_kb, shared_memory_kb() - before);
      } else {
        auto const start = Clock::now();
        // The time includes starting a shell and the sha256sum process, which the check does not
        // pay for.
        if (std::system(command.c_str()) != 0) std::printf("sha256sum failed\n");
        references.push_back(seconds_since(start));
      }
    }
  }
  fs::remove(path);
  std::printf("agent of %zu MB, %d rounds, medians:\n", megabytes, rounds);
  std::printf("  open_verified_agent %7.3f s\n  sha256sum           %7.3f s\n", median(checks), median(references));
  // Above 1 the check is the slower one: 0.30 s against 0.20 s prints 1.50.
  std::printf("  ratio check/sha256sum %.2f\n", median(checks) / median(references));
  std::printf("  shared memory held by a checked agent: %ld MB\n", std::max(0L, held_kb) / 1000);
  return 0;
}
