// The descriptor reserve's check before each window or dialog, beside the
// process reserve's check before each blocking thread: far from the limit
// both read one small /proc file; near it the descriptors are counted.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "core/open_file_limit.h"
#include "core/process_limit.h"

namespace {

void BM_DescriptorReserveFar(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mb::leaves_descriptor_reserve(32));
}
BENCHMARK(BM_DescriptorReserveFar);

void BM_TaskReserveFar(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mb::leaves_task_reserve(1, 128));
}
BENCHMARK(BM_TaskReserveFar);

// `range(0)` descriptors open, the soft limit 40 above them: within the
// descriptor table's size of the limit, each check walks them.
void BM_DescriptorReserveNear(benchmark::State& state) {
  std::vector<int> held;
  for (int i = 0; i < state.range(0); ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit near = before;
  near.rlim_cur = static_cast<rlim_t>(state.range(0)) + 40;
  if (near.rlim_cur > near.rlim_max || ::setrlimit(RLIMIT_NOFILE, &near) != 0) state.SkipWithError("limit not set");
  for (auto _ : state) benchmark::DoNotOptimize(mb::leaves_descriptor_reserve(32));
  ::setrlimit(RLIMIT_NOFILE, &before);
  for (int fd : held) ::close(fd);
}
BENCHMARK(BM_DescriptorReserveNear)->Arg(100)->Arg(1000);

}  // namespace
