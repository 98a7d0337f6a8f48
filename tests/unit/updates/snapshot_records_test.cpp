// Reading and writing "snapshot.json".
#include <gtest/gtest.h>

#include <string_view>

#include "updates/backup/snapshot.h"

namespace mb::updates {
namespace {

// Has the length of a SHA-256 in hex. The reader takes shorter texts such as "h" as well, so the
// form of a hash is not checked at this level.
constexpr char kHash[] = "0000000000000000000000000000000000000000000000000000000000000000";

// The entry is pasted in as raw JSON, so a caller can pass an object, an array or something
// malformed.
std::string with_entry(std::string_view entry) {
  return std::string(R"({"entries": {"vault": )") + std::string(entry) + "}}";
}

struct FailureCase {
  std::string text;
  std::string_view message;  // the start of the error text
};

TEST(SnapshotReader, RefusesMalformedRecordsWithTheirMessage) {
  // An entry may be an object with a "kind" or an array that starts with the kind. The lengths in
  // the array messages leave the kind out: ["file", "x"] counts as length 1 and ["file", "x", 1,
  // 2] as 3. An empty array has no kind at all and is reported as that missing field.
  FailureCase const cases[] = {
      {with_entry(R"({"kind": "indexeddirectory", "files": {}})"),
       "invalid update metadata: unknown field `files`, there are no fields"},
      {with_entry(R"({"kind": "File"})"),
       "invalid update metadata: unknown variant `File`, expected one of `file`, `directory`, `indexeddirectory`"},
      {with_entry(R"({"kind": "file", "bytes": 1})"), "invalid update metadata: missing field `sha256`"},
      {with_entry(R"({"kind": "file", "sha256": "x", "bytes": 1, "executable": true})"),
       "invalid update metadata: unknown field `executable`, expected `sha256` or `bytes`"},
      {with_entry(R"({"sha256": "x", "bytes": 1})"), "invalid update metadata: missing field `kind`"},
      {with_entry(R"({"kind": "file", "kind": "file", "sha256": "x", "bytes": 1})"),
       "invalid update metadata: duplicate field `kind`"},
      {with_entry(R"({"kind": "file", "sha256": "x", "bytes": -1})"), "invalid update metadata: invalid value"},
      {with_entry("[]"), "invalid update metadata: missing field `kind`"},
      {with_entry(R"(["file", "x"])"),
       "invalid update metadata: invalid length 1, expected struct variant SnapshotEntry::File with 2 elements"},
      {with_entry(R"(["directory"])"),
       "invalid update metadata: invalid length 0, expected struct variant SnapshotEntry::Directory with 2 elements"},
      {with_entry(R"(["file", "x", 1, 2])"),
       "invalid update metadata: invalid length 3, expected 2 elements in sequence"},
      {with_entry(R"(["indexeddirectory", 1])"),
       "invalid update metadata: invalid length 1, expected 0 elements in sequence"},
      {R"({"catalog": null})", "invalid update metadata: missing field `entries`"},
      {R"({"entries": null})", "invalid update metadata: invalid type"},
      {R"([])", "invalid update metadata: invalid length 0, expected struct ProfileSnapshot with 2 elements"},
      {R"({"entries": {}, "catalog": {"sha256": "x", "bytes": 1, "records": 1, "version": null}})",
       "invalid update metadata: invalid type"},
      {R"({"entries": {}, "extra": 1})", "invalid update metadata: unknown field `extra`, expected `entries` or `catalog`"},
      {R"({"entries": {}} x)", "invalid update metadata: trailing characters at line 1 column"},
  };
  for (auto const& c : cases) {
    auto read = parse_profile_snapshot(c.text);
    ASSERT_FALSE(read) << c.text;
    // Only the start is compared; the last row, for example, stops before the column number.
    EXPECT_TRUE(read.error().text().starts_with(c.message)) << c.text << "\n -> " << read.error().text();
  }
}

TEST(SnapshotReader, ReadsEveryEntryFormAndDefault) {
  // Covers both forms of an entry, a null entry, a kind that isn't the first field and a name
  // given twice.
  auto read = parse_profile_snapshot(R"({
    "entries": {
      "a": {"bytes": 3, "kind": "file", "sha256": "h"},
      "b": ["file", "h2", 4],
      "c": {"kind": "indexeddirectory"},
      "d": null,
      "e": {"kind": "directory", "files": {"x/y": {"sha256": "h3", "bytes": 5}}, "directories": ["x/z", "x", "x/z"]},
      "a": {"kind": "indexeddirectory"}
    },
    "catalog": ["h4", 10, 2]
  })");
  ASSERT_TRUE(read) << read.error().text();
  auto const& entries = read->entries;
  // Six names are written, but "a" stands twice and counts once.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.at("a"), SnapshotEntry(IndexedDirectorySnapshot{}));  // the later name wins
  EXPECT_EQ(entries.at("b"), SnapshotEntry(FileSnapshot{"h2", 4}));
  // A null entry is kept under its name without a value, which is not the same as a name that
  // isn't there.
  EXPECT_FALSE(entries.at("d").has_value());
  auto const& directory = std::get<DirectorySnapshot>(*entries.at("e"));
  EXPECT_EQ(directory.files.at("x/y"), (SnapshotFile{"h3", 5}));
  // The repeated "x/z" collapses, because the directories are a set.
  EXPECT_EQ(directory.directories, (std::set<std::string>{"x", "x/z"}));
  ASSERT_TRUE(read->catalog);
  // The catalog array has three elements, hash, bytes and records; the version it leaves out
  // becomes 1.
  EXPECT_EQ(read->catalog->version, 1u);
  EXPECT_EQ(read->catalog->records, 2u);

  // No catalog, a null one and the array form holding just the entries all read as none. An array
  // without even the entries is refused, as the malformed records above show.
  for (auto const* text : {R"({"entries": {}})", R"({"entries": {}, "catalog": null})", R"([{}])"}) {
    auto without = parse_profile_snapshot(text);
    ASSERT_TRUE(without) << text;
    EXPECT_FALSE(without->catalog) << text;
  }
}

TEST(SnapshotWriter, WritesSortedEntriesKindFirstAndReadsBack) {
  ProfileSnapshot snapshot;
  // The names go in out of order on purpose of the comparison below: the writer puts "Local State"
  // first, since capitals sort before small letters, then "images" and "vault".
  snapshot.entries["vault"] = IndexedDirectorySnapshot{};
  snapshot.entries["Local State"] = FileSnapshot{kHash, 5};
  snapshot.entries["images"] = std::nullopt;
  snapshot.catalog = Catalog{kHash, 4096, 7, 2};
  auto const text = profile_snapshot_pretty(snapshot);
  // The raw string is cut open twice to insert the hash. Its line breaks and two-space indents are
  // part of the comparison, and there is no newline after the last brace.
  std::string const expected = std::string(R"({
  "entries": {
    "Local State": {
      "kind": "file",
      "sha256": ")") + kHash + R"(",
      "bytes": 5
    },
    "images": null,
    "vault": {
      "kind": "indexeddirectory"
    }
  },
  "catalog": {
    "sha256": ")" + kHash + R"(",
    "bytes": 4096,
    "records": 7,
    "version": 2
  }
})";
  EXPECT_EQ(text, expected);
  auto back = parse_profile_snapshot(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, snapshot);

  // The older directory form round-trips too.
  ProfileSnapshot older;
  // One file, "n/a.json", and the folder "n" that holds it.
  older.entries["vault"] = DirectorySnapshot{{{"n/a.json", {kHash, 1}}}, {"n"}};
  auto again = parse_profile_snapshot(profile_snapshot_pretty(older));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, older);
}

}  // namespace
}  // namespace mb::updates
