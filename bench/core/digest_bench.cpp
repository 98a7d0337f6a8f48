// Throughput of the byte helpers on the update and image paths: file
// digests of release payloads, Base64 of image replies. OpenSSL's one-shot
// calls on the same bytes run beside ours as the reference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "core/sha256.h"
#include "core/siphash.h"

namespace {

// Byte i is the low eight bits of i * 131 + 7, so the bytes start 7, 138, 13 (269 wraps past 256).
// Because 131 is odd, the pattern runs through all 256 values before repeating, and each call with
// the same size gives the same bytes to either side.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void BM_Sha256(benchmark::State& state) {
  std::string const bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mb::sha256(bytes));
  // The counter wants the total for the whole run, hence iterations times input size; the library
  // divides it by the measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 64 bytes shows mostly the fixed cost of a call, 1 MiB the sustained rate.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1 << 20);

void BM_Sha256OpenSsl(benchmark::State& state) {
  std::string const bytes = payload(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    ::SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256OpenSsl)->Arg(64)->Arg(1 << 20);

void BM_Base64Encode(benchmark::State& state) {
  std::string const bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mb::base64_encode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 20);

void BM_Base64EncodeOpenSsl(benchmark::State& state) {
  std::string const bytes = payload(static_cast<std::size_t>(state.range(0)));
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends. For 1 MiB that is 4 * 349526 + 1 = 1398105 bytes; without the extra one the NUL would
  // land past the end.
  std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::EVP_EncodeBlock(text.data(), reinterpret_cast<unsigned char const*>(bytes.data()),
                                               static_cast<int>(bytes.size())));
    // The call returns only a length, so this makes the compiler treat the characters written to
    // the buffer as read.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64EncodeOpenSsl)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  // The text is encoded once, outside the timed loop. The rate below counts the Base64 characters
  // consumed, not the bytes produced: 1398104 per iteration for a 1 MiB payload.
  std::string const text = mb::base64_encode(payload(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(mb::base64_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 20);

// EVP_DecodeBlock neither checks padding strictly nor trims it: a looser,
// lower bound for the strict decoder above.
void BM_Base64DecodeOpenSsl(benchmark::State& state) {
  std::string const text = mb::base64_encode(payload(static_cast<std::size_t>(state.range(0))));
  // Every four characters decode to three bytes, padding included, so 1 MiB of payload needs
  // 1048578 bytes here, two more than the payload itself.
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::EVP_DecodeBlock(bytes.data(), reinterpret_cast<unsigned char const*>(text.data()),
                                               static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeOpenSsl)->Arg(1 << 20);

void BM_SipHash13(benchmark::State& state) {
  std::string const bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mb::siphash13(0, 0, bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SipHash13)->Arg(64)->Arg(1 << 20);

}  // namespace
