/*
 * Checks how update metadata is read from JSON, how the view that gets signed is built from it,
 * and how it is printed in indented form. Helpers run a record reader over a text and then ask the
 * cursor to finish, so a case covers the text to its end. Manifest texts are spliced from one
 * minimal document, which keeps a case down to the piece under test. Records read this way then
 * feed the canonical view and the pretty writer.
 */
#include "updates/manifest_json.h"

#include <gtest/gtest.h>

#include "core/json/json_canonical.h"
#include "core/json/json_writer.h"
#include "updates/metadata_files.h"

namespace mb::updates {
namespace {

std::string const kHex(64, 'a');

// finish() runs only once the record itself has read, so an error in the record is the one
// reported. On failure the partly filled record is dropped.
Result<FileRecord, json::ReadError> file_record(std::string_view text) {
  json::Cursor cursor(text);
  FileRecord record;
  auto status = read_file_record(cursor, record);
  if (status) status = cursor.finish();
  if (!status) return unexpected(status.error());
  return record;
}

std::string message(json::ReadError const& error) { return error.message; }

TEST(FileRecordReading, FormsAndMessages) {
  struct Case {
    std::string text;
    std::string error;  // message without position; empty: reads
  };
  // The array form may leave out its last element: two values read, one does not.
  // 18446744073709551615 is the largest u64; one more is taken as a floating point number and
  // refused, just as 1.0 is, although its value is whole.
  Case const cases[] = {
      {R"({"sha256":"x","bytes":5})", ""},
      {R"({"sha256":"x","bytes":5,"executable":null})", "invalid type: null, expected a boolean"},
      {R"({"SHA256":"x","bytes":5})", "unknown field `SHA256`, expected one of `sha256`, `bytes`, `executable`"},
      {R"({"sha256":"x","sha256":"y","bytes":5})", "duplicate field `sha256`"},
      {R"({"bytes":5})", "missing field `sha256`"},
      {R"({})", "missing field `sha256`"},
      {R"(["x",12])", ""},
      {R"(["x"])", "invalid length 1, expected struct FileRecord with 3 elements"},
      {R"({"sha256":"x","bytes":18446744073709551615})", ""},
      {R"({"sha256":"x","bytes":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"sha256":"x","bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"sha256":"x","bytes":1.0})", "invalid type: floating point `1.0`, expected u64"},
  };
  for (auto const& c : cases) {
    auto const result = file_record(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.text;
      // The value text after "invalid type: " is the reader's; compare the form.
      if (c.error.starts_with("invalid type: floating")) {
        EXPECT_TRUE(message(result.error()).starts_with("invalid type: floating point")) << message(result.error());
        EXPECT_TRUE(message(result.error()).ends_with("expected u64")) << message(result.error());
      } else {
        EXPECT_EQ(message(result.error()), c.error) << c.text;
      }
    }
  }
  EXPECT_FALSE(file_record(R"(["x",12])")->executable);
}

TEST(FileRecordReading, LeadingZeroIsNotANumber) { EXPECT_FALSE(file_record(R"({"sha256":"x","bytes":007})")); }

// payload_extra lands behind the files map, inside the payload, so it must be empty or begin with
// a comma; files replaces the whole map. The pieces are joined without a check, which is how a
// case can hold a duplicate key or an unknown field.
std::string manifest_text(std::string_view payload_extra, std::string_view files = R"({"frontend/index.html":{"sha256":"a","bytes":1}})") {
  return std::string(R"({"payload":{"schema":2,"kind":"k","version":"1.2.3","runtimeFamily":"f","hostProtocol":1,)"
                     R"("dataSchema":1,"platform":"linux","architecture":"x64","payload":{"frontend":["frontend/index.html"],)"
                     R"("data":[],"skills":[]},"files":)") +
         std::string(files) + std::string(payload_extra) + R"(},"signature":"s"})";
}

Result<SignedManifest, json::ReadError> signed_manifest(std::string const& text) {
  json::Cursor cursor(text);
  SignedManifest manifest;
  auto status = read_signed_manifest(cursor, manifest);
  if (status) status = cursor.finish();
  if (!status) return unexpected(status.error());
  return manifest;
}

TEST(ManifestReading, RecordRulesAtEveryLevel) {
  struct Case {
    std::string text;
    std::string error;
  };
  // null reads as absent for archive, delta_archive and notes, but deltas and deltaOnly must hold
  // a map and a boolean once present. In a copy operation the expected fields leave out kind,
  // which has already picked the variant. The last case inserts at size - 1, before the closing
  // brace, so its extra field sits beside payload and signature.
  Case const cases[] = {
      {manifest_text(""), ""},
      {manifest_text(R"(,"archive":null,"deltas":{},"delta_archive":null,"deltaOnly":false,"notes":null)"), ""},
      {manifest_text(R"(,"comment":1)"),
       "unknown field `comment`, expected one of `schema`, `kind`, `version`, `runtimeFamily`, `hostProtocol`, "
       "`dataSchema`, `platform`, `architecture`, `payload`, `files`, `archive`, `deltas`, `delta_archive`, "
       "`deltaOnly`, `notes`"},
      {manifest_text(R"(,"version":"1.2.4")"), "duplicate field `version`"},
      {manifest_text(R"(,"deltas":null)"), "invalid type: null, expected a map"},
      {manifest_text(R"(,"deltaOnly":null)"), "invalid type: null, expected a boolean"},
      {manifest_text("", R"({"frontend/index.html":{"sha256":"a","bytes":1,"comment":1}})"),
       "unknown field `comment`, expected one of `sha256`, `bytes`, `executable`"},
      {manifest_text(R"(,"deltas":{"frontend/index.html":{"target_sha256":"a","target_bytes":4,"operations":[{"kind":"copy","offset":0,"length":4,"chunk":"a"}]}})"),
       "unknown field `chunk`, expected `offset` or `length`"},
      {manifest_text(R"(,"deltas":{"frontend/index.html":{"target_sha256":"a","target_bytes":4,"operations":[{"kind":"move"}]}})"),
       "unknown variant `move`, expected `copy` or `literal`"},
      {manifest_text(R"(,"deltas":{"frontend/index.html":{"target_sha256":"a","target_bytes":4,"operations":[{"offset":0,"length":4}]}})"),
       "missing field `kind`"},
      {manifest_text(R"(,"delta_archive":{"base":{"version":"1.0.0","inventory_sha256":"a"},"archive":{"file":"a.zip","sha256":"a","bytes":22}})"),
       "missing field `chunks`"},
      {manifest_text("").insert(manifest_text("").size() - 1, R"(,"comment":1)"),
       "unknown field `comment`, expected `payload` or `signature`"},
  };
  for (auto const& c : cases) {
    auto const result = signed_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.text << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(message(result.error()), c.error) << c.text;
    }
  }
  auto const schema = [](std::string_view value) {
    auto text = manifest_text("");
    // The ten characters are the quoted name, the colon and the 2. dataSchema cannot match, since
    // the search text has its quote directly before schema.
    text.replace(text.find("\"schema\":2"), 10, "\"schema\":" + std::string(value));
    return signed_manifest(text).has_value();
  };
  EXPECT_FALSE(schema("2.0"));
  EXPECT_FALSE(schema("-2"));
  EXPECT_FALSE(schema("4294967296"));
  // This is the largest 32-bit unsigned value. Reading checks the range; whether a schema is
  // supported is decided during verification.
  EXPECT_TRUE(schema("4294967295"));
}

// The kind tag may stand anywhere in an operation object, here last and in the middle. In the
// array form it comes first and the fields follow in order: ["literal","c",3,4] gives chunk c,
// offset 3, length 4.
TEST(ManifestReading, OperationsTagAnywhereAndArrayForm) {
  auto const m = signed_manifest(manifest_text(
      R"(,"deltas":{"frontend/index.html":{"base_sha256":null,"base_bytes":null,"target_sha256":"a","target_bytes":4,)"
      R"("operations":[{"offset":1,"length":2,"kind":"copy"},["literal","c",3,4],{"chunk":"d","kind":"literal","offset":5,"length":6}]}})"));
  ASSERT_TRUE(m) << m.error().text();
  auto const& delta = m->payload.deltas.at("frontend/index.html");
  EXPECT_FALSE(delta.base_sha256);
  EXPECT_FALSE(delta.base_bytes);
  ASSERT_EQ(delta.operations.size(), 3u);
  EXPECT_EQ(std::get<CopyOperation>(delta.operations[0]), (CopyOperation{1, 2}));
  EXPECT_EQ(std::get<LiteralOperation>(delta.operations[1]), (LiteralOperation{"c", 3, 4}));
  EXPECT_EQ(std::get<LiteralOperation>(delta.operations[2]), (LiteralOperation{"d", 5, 6}));
}

// Keys of a map are data, not fields, so a repeat is no error here: a with 1 byte gives way to b
// with 2. A repeated record field is refused as a duplicate.
TEST(ManifestReading, RepeatedMapKeyKeepsTheLater) {
  auto const m = signed_manifest(manifest_text(
      "", R"({"frontend/index.html":{"sha256":"a","bytes":1},"frontend/index.html":{"sha256":"b","bytes":2}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload.files.at("frontend/index.html"), (FileRecord{"b", 2, false}));
}

// append_canonical can fail, for example on an integer beyond the safe range. EXPECT is used
// because an ASSERT needs a function that returns void.
std::string canonical(json::Value const& value) {
  std::string out;
  EXPECT_TRUE(json::append_canonical(value, out));
  return out;
}

TEST(SignedView, PresenceRules) {
  auto const plain = signed_manifest(manifest_text(""));
  auto const spelled = signed_manifest(
      manifest_text(R"(,"archive":null,"deltas":{},"delta_archive":null,"deltaOnly":false,"notes":null)"));
  ASSERT_TRUE(plain && spelled);
  auto const view = canonical(manifest_signed_view(plain->payload));
  EXPECT_EQ(view, canonical(manifest_signed_view(spelled->payload)));
  // Keys come out sorted and without whitespace. An empty deltas, a null notes, a null agent and a
  // false executable are written even where the input left them out, whereas an absent archive, an
  // absent delta_archive and a false deltaOnly are dropped. Changing one of these choices changes
  // the bytes a signature has to cover.
  EXPECT_EQ(view,
            R"({"architecture":"x64","dataSchema":1,"deltas":{},"files":{"frontend/index.html":{"bytes":1,"executable":false,"sha256":"a"}},)"
            R"("hostProtocol":1,"kind":"k","notes":null,"payload":{"agent":null,"data":[],"frontend":["frontend/index.html"],"skills":[]},)"
            R"("platform":"linux","runtimeFamily":"f","schema":2,"version":"1.2.3"})");

  auto with_extras = plain->payload;
  // Once set, the dropped members appear. The view does not compare members with each other:
  // data/x has a delta but no entry in files and is still written.
  with_extras.delta_only = true;
  with_extras.archive = ArchiveRecord{"a.zip", "b", 22};
  with_extras.deltas["data/x"] = DeltaRecord{"s", 3, "t", 1, {CopyOperation{0, 1}}};
  auto const extras = canonical(manifest_signed_view(with_extras));
  EXPECT_NE(extras.find(R"("archive":{"bytes":22,"file":"a.zip","sha256":"b"})"), std::string::npos);
  EXPECT_NE(extras.find(R"("deltaOnly":true)"), std::string::npos);
  EXPECT_NE(extras.find(R"("data/x":{"base_bytes":3,"base_sha256":"s","operations":[{"kind":"copy","length":1,"offset":0}],"target_bytes":1,"target_sha256":"t"})"),
            std::string::npos);
}

// Nests the record two objects deep, so that its indentation shows whether it goes on from the
// writer's current level.
std::string pretty_archive_at_level_two(ArchiveRecord const& archive) {
  std::string text;
  auto sink = [&](std::string_view piece) -> Result<void, Error> {
    text.append(piece);
    return {};
  };
  json::PrettyWriter out(sink);
  EXPECT_TRUE(out.begin_object());
  EXPECT_TRUE(out.key("a"));
  EXPECT_TRUE(out.begin_object());
  EXPECT_TRUE(out.key("archive"));
  EXPECT_TRUE(write_archive_record_pretty(out, archive));
  EXPECT_TRUE(out.end_object());
  EXPECT_TRUE(out.end_object());
  return text;
}

TEST(PrettyForm, ArchiveRecordLayout) {
  // Two spaces a level put the members at six. Their order is file, sha256, bytes, not the sorted
  // order of the signed view, and no line feed follows the last brace.
  EXPECT_EQ(pretty_archive_at_level_two({"a.zip", "ff", 22}),
            "{\n  \"a\": {\n    \"archive\": {\n      \"file\": \"a.zip\",\n      \"sha256\": \"ff\",\n      \"bytes\": 22\n    }\n  }\n}");
}

TEST(PrettyForm, ManifestMemberOrderAndRoundTrip) {
  auto m = signed_manifest(manifest_text(R"(,"notes":"n\u0001")"));
  ASSERT_TRUE(m);
  Pointer pointer{"1.2.3", "1.2.3-a", *m};
  auto const text = pointer_pretty(pointer);
  std::vector<std::string> order;
  // A bare name is not enough where it occurs more than once: version is also a member of the
  // pointer, and payload names both the signed part and the groups inside it. Those entries
  // therefore include the text that follows.
  for (auto const* key : {"\"schema\"", "\"kind\"", "\"version\": \"1.2.3\",\n      \"runtimeFamily\"", "\"hostProtocol\"",
                          "\"dataSchema\"", "\"platform\"", "\"architecture\"", "\"payload\": {\n        \"frontend\"",
                          "\"files\"", "\"deltas\": {}", "\"notes\": \"n\\u0001\"", "\"signature\""}) {
    auto const at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key << "\n" << text;
    // Offsets are compared as strings, so each is raised to seven digits: 95 and 120 become
    // 1000095 and 1000120, which sort like the numbers, while "95" would sort after "120".
    order.push_back(std::to_string(at + 1'000'000));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << text;
  EXPECT_EQ(text.find("\"archive\""), std::string::npos);
  EXPECT_EQ(text.find("deltaOnly"), std::string::npos);
  auto const back = parse_pointer(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, pointer);
}

TEST(FrontendEntry, ExactKeyOnly) {
  EXPECT_EQ(find_frontend_entry({}), nullptr);
  // Neither a difference in case nor a doubled slash is smoothed over, and a missing entry is a
  // null pointer rather than an error.
  EXPECT_EQ(find_frontend_entry({{"frontend/Index.html", {}}, {"frontend//index.html", {}}}), nullptr);
  FileMap const files{{"frontend/index.html", {"x", 1}}};
  ASSERT_NE(find_frontend_entry(files), nullptr);
  EXPECT_EQ(find_frontend_entry(files)->sha256, "x");
}

}  // namespace
}  // namespace mb::updates
