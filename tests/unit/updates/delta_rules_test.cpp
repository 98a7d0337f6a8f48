/*
 * Builds manifests in memory and pins which error check_delta_metadata gives for each broken rule.
 * The table test makes one valid manifest per case, applies a single change and compares the
 * outcome. A second builder makes targets out of one-byte copies, so that the limits on operations
 * and chunks can be reached without any literal. A result carries one error, so several cases also
 * fix which rule is checked first. Archive file names are tested on their own at the end.
 */
#include "updates/delta_rules.h"

#include <gtest/gtest.h>

#include <functional>

namespace mb::updates {
namespace {

// Gives a string as long as a SHA-256 in hex. Equal digits mean equal digests, so a mismatch is
// made by passing another digit.
std::string hex(char c) { return std::string(64, c); }

// Two targets: frontend/app.js (10 bytes: 4 copied, 6 literal) and
// data/empty (0 bytes, no operations); one chunk of 8 bytes.
Manifest valid_delta_manifest() {
  Manifest m;
  m.files = {{"frontend/app.js", {hex('1'), 10}}, {"data/empty", {hex('2'), 0}}};
  DeltaArchiveMetadata archive;
  archive.base = {"1.0.0", hex('3')};
  archive.archive = {"delta.zip", hex('4'), 22};
  archive.chunks = {{hex('5'), {hex('5'), 8}}};
  m.delta_archive = archive;
  // Every range ends exactly on its limit: the copy at 96 + 4 = 100 is the base size, the literal
  // at 2 + 6 = 8 is the chunk size, and 4 + 6 = 10 is the target size. A change by one therefore
  // breaks a rule. The target digest and size must repeat those in m.files.
  m.deltas["frontend/app.js"] = DeltaRecord{hex('6'), 100, hex('1'), 10,
                                            {CopyOperation{96, 4}, LiteralOperation{hex('5'), 2, 6}}};
  // A target without a base leaves both the base digest and the base size unset; setting just one
  // of them is refused.
  m.deltas["data/empty"] = DeltaRecord{std::nullopt, std::nullopt, hex('2'), 0, {}};
  return m;
}

TEST(DeltaMetadata, RulesAndMessages) {
  struct Case {
    char const* name;
    std::function<void(Manifest&)> change;
    std::string_view error;  // empty: passes
  };
  // The explicit reference return matters: plain auto would return a copy, and the cases would
  // change nothing in the manifest.
  auto app = [](Manifest& m) -> DeltaRecord& { return m.deltas["frontend/app.js"]; };
  // 4097 such copies also miss the 10-byte target size, yet the case expects the general record
  // error, so the operation count is checked before the output is added up.
  auto ops_of = [](std::size_t n) { return std::vector<DeltaOperation>(n, CopyOperation{0, 1}); };
  // Bounds cases miss by one: a copy at 97 + 4 = 101 passes the 100-byte base, a literal at 3 + 6
  // = 9 passes the 8-byte chunk, and 4 + 5 = 9 output bytes fall short of 10. UINT64_MAX + 1 wraps
  // to 0, which would look in bounds, so wrapping has its own message.
  Case const cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"no archive, no deltas", [](Manifest& m) { m.delta_archive.reset(); m.deltas.clear(); }, ""},
      {"deltas without archive", [](Manifest& m) { m.delta_archive.reset(); },
       "delta records require a signed delta archive"},
      {"archive without deltas", [](Manifest& m) { m.deltas.clear(); }, "invalid signed delta archive"},
      {"archive of 21 bytes", [](Manifest& m) { m.delta_archive->archive.bytes = 21; }, "invalid signed delta archive"},
      {"base version", [](Manifest& m) { m.delta_archive->base.version = "1.0"; }, "version must be strict numeric semver"},
      {"base digest", [](Manifest& m) { m.delta_archive->base.inventory_sha256 = "x"; }, "invalid SHA-256 value"},
      {"chunk of 0 bytes", [](Manifest& m) { m.delta_archive->chunks.begin()->second.bytes = 0; },
       "invalid delta chunk record"},
      {"chunk of 1 MiB + 1", [](Manifest& m) { m.delta_archive->chunks.begin()->second.bytes = 1'048'577; },
       "invalid delta chunk record"},
      {"chunk digest differs from id", [](Manifest& m) { m.delta_archive->chunks.begin()->second.sha256 = hex('6'); },
       "invalid delta chunk record"},
      {"unlisted target", [](Manifest& m) { m.deltas["frontend/other.js"] = m.deltas["data/empty"]; },
       "unlisted delta target: frontend/other.js"},
      {"base digest without size", [&](Manifest& m) { app(m).base_bytes.reset(); }, "invalid delta for frontend/app.js"},
      {"base over 1 GiB", [&](Manifest& m) { app(m).base_bytes = 1'073'741'825; }, "invalid delta for frontend/app.js"},
      {"target digest differs", [&](Manifest& m) { app(m).target_sha256 = hex('9'); }, "invalid delta for frontend/app.js"},
      {"4097 operations", [&](Manifest& m) { app(m).operations = ops_of(4097); }, "invalid delta for frontend/app.js"},
      {"no operation for bytes", [&](Manifest& m) { app(m).operations.clear(); }, "invalid delta for frontend/app.js"},
      {"operation for empty target", [](Manifest& m) { m.deltas["data/empty"].operations = {LiteralOperation{hex('5'), 0, 1}}; },
       "delta exceeds target size for data/empty"},
      {"copy without base",
       [](Manifest& m) { m.deltas["data/empty"] = DeltaRecord{{}, {}, hex('2'), 0, {CopyOperation{0, 1}}}; },
       "copy operation has no base file: data/empty"},
      {"copy of length 0", [&](Manifest& m) { app(m).operations[0] = CopyOperation{0, 0}; },
       "copy range is out of bounds for frontend/app.js"},
      {"copy past base", [&](Manifest& m) { app(m).operations[0] = CopyOperation{97, 4}; },
       "copy range is out of bounds for frontend/app.js"},
      {"copy wraps", [&](Manifest& m) { app(m).operations[0] = CopyOperation{UINT64_MAX, 1}; }, "copy range overflow"},
      {"unlisted chunk", [&](Manifest& m) { app(m).operations[1] = LiteralOperation{hex('7'), 0, 6}; },
       "unlisted literal chunk for frontend/app.js"},
      {"literal one past chunk", [&](Manifest& m) { app(m).operations[1] = LiteralOperation{hex('5'), 3, 6}; },
       "literal range is out of bounds for frontend/app.js"},
      {"literal wraps", [&](Manifest& m) { app(m).operations[1] = LiteralOperation{hex('5'), UINT64_MAX, 1}; },
       "literal range overflow"},
      {"one byte short", [&](Manifest& m) { app(m).operations[1] = LiteralOperation{hex('5'), 2, 5}; },
       "delta output size mismatch for frontend/app.js"},
      {"unused chunk", [](Manifest& m) { m.delta_archive->chunks[hex('8')] = {hex('8'), 1}; },
       "delta archive contains an unlisted literal chunk"},
  };
  for (auto const& c : cases) {
    auto m = valid_delta_manifest();
    c.change(m);
    auto const result = check_delta_metadata(m);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      // ASSERT ends the whole test here, because the next line may read error() only from a failed
      // result.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().detail(), c.error) << c.name;
    }
  }
}

// Many targets, each a copy of `ops` one-byte operations from a base.
Manifest operations_manifest(std::vector<std::size_t> const& per_target) {
  Manifest m;
  DeltaArchiveMetadata archive;
  archive.base = {"1.0.0", hex('3')};
  archive.archive = {"delta.zip", hex('4'), 22};
  m.delta_archive = archive;
  for (std::size_t i = 0; i < per_target.size(); ++i) {
    auto const path = "data/" + std::to_string(i);
    m.files[path] = {hex('1'), per_target[i]};
    // Each operation yields one byte, so n operations match a target size of n. All of them read
    // byte 0 of the base, which ranges may do repeatedly.
    m.deltas[path] = DeltaRecord{hex('6'), per_target[i], hex('1'), per_target[i],
                                 std::vector<DeltaOperation>(per_target[i], CopyOperation{0, 1})};
  }
  return m;
}

TEST(DeltaMetadata, OperationCountOverAllDeltas) {
  // Four targets of 4096 make 16,384 operations, which pass. The fifth target adds one more while
  // no target exceeds 4096, so only the total can fail.
  EXPECT_TRUE(check_delta_metadata(operations_manifest({4096, 4096, 4096, 4096})));
  EXPECT_EQ(check_delta_metadata(operations_manifest({4096, 4096, 4096, 4096, 1})).error().detail(),
            "too many delta operations");
}

TEST(DeltaMetadata, ChunkCountAndTotal) {
  auto with_chunks = [](std::size_t count, std::uint64_t bytes) {
    auto m = operations_manifest({1});
    char id[65];
    for (std::size_t i = 0; i < count; ++i) {
      // Pads the index to 64 lower-case hex digits, so each id is distinct and has the form of a
      // digest: 10 becomes 63 zeros and an "a". The buffer's 65th byte holds the terminator.
      std::snprintf(id, sizeof id, "%064zx", i);
      m.delta_archive->chunks[id] = {id, bytes};
    }
    return check_delta_metadata(m);
  };
  EXPECT_EQ(with_chunks(16'385, 1).error().detail(), "invalid delta chunk count");
  // 1025 chunks of 1 MiB are each within the chunk limit but add up to 1 MiB more than 1 GiB.
  EXPECT_EQ(with_chunks(1025, 1'048'576).error().detail(), "delta chunks exceed byte limit");
  // 1024 full chunks pass the size rules and fail only because none is used.
  EXPECT_EQ(with_chunks(1024, 1'048'576).error().detail(), "delta archive contains an unlisted literal chunk");
}

// The length limit counts the extension: 156 + 4 = 160 characters pass and 161 fail. The part
// before ".zip" may be empty, and the extension must be lower case.
TEST(ArchiveName, Rules) {
  EXPECT_TRUE(is_archive_file_name(".zip"));
  EXPECT_TRUE(is_archive_file_name("a-b_c.1.zip"));
  EXPECT_FALSE(is_archive_file_name("a.ZIP"));
  EXPECT_FALSE(is_archive_file_name("a b.zip"));
  EXPECT_FALSE(is_archive_file_name(std::string(157, 'a') + ".zip"));
  EXPECT_TRUE(is_archive_file_name(std::string(156, 'a') + ".zip"));
  EXPECT_FALSE(is_archive_file_name("zip"));
}

}  // namespace
}  // namespace mb::updates
