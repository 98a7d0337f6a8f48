// JSON reading and writing throughput, side by side with RapidJSON on the
// same input: a 64 MiB document and small channel-sized messages.
//
// A 64 MiB tree is mostly fresh memory, and a page fault can cost tens of
// microseconds on a virtual machine, so the state of the heap decides the
// big reads: what an earlier benchmark freed (and glibc kept) is memory the
// next one need not fault in. Each big read therefore states its heap:
//   cold: all free memory goes back to the kernel before every iteration,
//         so every iteration faults in its whole tree;
//   warm: freed memory stays with the process, and one untimed read comes
//         first, so the iterations measure the work of reading alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>

#include "core/json/json_cursor.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace {

using namespace mb::json;

// Records like the ones the agent channel carries, repeated to `bytes`.
std::string make_document(std::size_t bytes) {
  std::string out = "[";
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(state % 100000) +
           R"(","score":)" + std::to_string(static_cast<double>(state % 10000) / 64.0) +
           R"(,"active":)" + (state & 1 ? "true" : "false") +
           R"(,"tags":["alpha","beta",null],"size":)" + std::to_string(state) +
           R"(,"text":"Lorem ipsum dolor sit amet, \"quoted\" caf\u00e9 – naïve text\nsecond line","nested":{"x":-)" +
           std::to_string(state % 977) + R"(,"y":[1,2,3]}})";
  }
  out += ']';
  return out;
}

std::string const& big_document() {
  static std::string const text = make_document(64u << 20);
  return text;
}

constexpr char kSmall[] =
    R"({"type":"result","id":4711,"channel":"workspace","value":{"ok":true,"items":[1,2,3],"title":"Notes – draft","ratio":0.75},"error":null})";

enum class Heap { as_is, cold, warm };

void keep_freed_memory() {
  // The largest mmap threshold glibc takes; blocks below it come from the heap and stay there.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Runs `read` once per iteration in the given heap state.
template <class Read>
void run_reads(benchmark::State& state, std::string const& text, Heap heap, Read read) {
  if (heap == Heap::warm) {
    keep_freed_memory();
    read();
  }
  for (auto _ : state) {
    if (heap == Heap::cold) {
      state.PauseTiming();
      malloc_trim(0);
      state.ResumeTiming();
    }
    read();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Read_Marrowbay(benchmark::State& state, std::string const& text, Heap heap) {
  run_reads(state, text, heap, [&] {
    auto value = parse(text);
    if (!value) state.SkipWithError(value.error().text().c_str());
    benchmark::DoNotOptimize(value);
  });
}

template <unsigned Flags>
void read_rapidjson(benchmark::State& state, std::string const& text, Heap heap) {
  run_reads(state, text, heap, [&] {
    rapidjson::Document document;
    document.Parse<Flags>(text.data(), text.size());
    if (document.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(document);
  });
}

void BM_RawSpan_Marrowbay(benchmark::State& state, std::string const& text) {
  for (auto _ : state) {
    Cursor cursor(text);
    auto raw = cursor.read_raw();
    if (!raw) state.SkipWithError(raw.error().text().c_str());
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both writers reuse their output buffer and write once untimed, so the
// iterations measure writing, not the growth of a 64 MiB buffer.
void BM_Write_Marrowbay(benchmark::State& state, std::string const& text) {
  auto value = parse(text);
  std::string out;
  append_compact(*value, out);
  for (auto _ : state) {
    out.clear();
    append_compact(*value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_Write_RapidJson(benchmark::State& state, std::string const& text) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  rapidjson::StringBuffer buffer;
  {
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
  }
  std::size_t written = 0;
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    written = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}

// RapidJSON as it comes, and with the checks this reader always makes
// (UTF-8 validation, exact floating point).
void BM_Read_RapidJson(benchmark::State& state, std::string const& text, Heap heap) {
  read_rapidjson<rapidjson::kParseDefaultFlags>(state, text, heap);
}
void BM_Read_RapidJsonStrict(benchmark::State& state, std::string const& text, Heap heap) {
  read_rapidjson<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag>(state, text, heap);
}

std::string const kSmallText = kSmall;

// Small ones first, on a heap no big read has left fragmented; cold before
// warm, since the warm ones leave the heap holding its memory.
BENCHMARK_CAPTURE(BM_Read_Marrowbay, small, kSmallText, Heap::as_is);
BENCHMARK_CAPTURE(BM_Read_RapidJson, small, kSmallText, Heap::as_is);
BENCHMARK_CAPTURE(BM_Read_RapidJsonStrict, small, kSmallText, Heap::as_is);
BENCHMARK_CAPTURE(BM_RawSpan_Marrowbay, small, kSmallText);
BENCHMARK_CAPTURE(BM_Write_Marrowbay, small, kSmallText);
BENCHMARK_CAPTURE(BM_Write_RapidJson, small, kSmallText);

BENCHMARK_CAPTURE(BM_Read_Marrowbay, big_cold, big_document(), Heap::cold)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read_RapidJson, big_cold, big_document(), Heap::cold)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read_RapidJsonStrict, big_cold, big_document(), Heap::cold)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read_Marrowbay, big_warm, big_document(), Heap::warm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read_RapidJson, big_warm, big_document(), Heap::warm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read_RapidJsonStrict, big_warm, big_document(), Heap::warm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawSpan_Marrowbay, big, big_document())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write_Marrowbay, big, big_document())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write_RapidJson, big, big_document())->Unit(benchmark::kMillisecond);

}  // namespace
