/*
 * Checks that a signed manifest is accepted or refused for the right reason, first by its
 * signature and then by its content. The manifest tests start from the fixture's signed manifest
 * and change the signature, the payload, the key or the stored form. A test of a content rule
 * signs again after its change; otherwise the stale signature would be refused first and hide the
 * rule. Refusals are compared by their full text, and the final test pins the digest used to
 * identify a baseline.
 */
#include "updates/manifest_verify.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base64.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "update_test_support.h"
#include "updates/manifest_json.h"

namespace mb::updates {
namespace {

using testing::signed_manifest;
using testing::test_runtime;

// Malformed signature text and a well-formed signature that does not fit must both give this one
// text, so a caller cannot tell them apart by the error.
std::string untrusted() { return UpdateError::untrusted_signature().text(); }

TEST(ManifestSignature, ValidSignatureVerifies) {
  auto const runtime = test_runtime();
  auto const manifest = signed_manifest();
  auto const verified = verify_signed_manifest(manifest, runtime);
  ASSERT_TRUE(verified) << verified.error().text();
  // The result points at the payload inside the argument, not at a copy, so the manifest has to
  // outlive it.
  EXPECT_EQ(*verified, &manifest.payload);
}

TEST(ManifestSignature, SignatureTextMustBeExact) {
  auto const runtime = test_runtime();
  auto const good = signed_manifest().signature;
  auto url_safe = good;
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  auto bad_bits = good;
  {
    // The last data character carries 4 unused bits; set the lowest.
    std::string_view const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 64 bytes make 21 groups of three, or 84 characters, and one byte left over. That byte fills
    // character 84 and two bits of character 85, and "==" follows. Setting the lowest unused bit,
    // as in Q to R, leaves the decoded bytes the same for a lenient decoder, so only a strict one
    // refuses it.
    bad_bits[85] = alphabet[alphabet.find(bad_bits[85]) | 1];
  }
  // The third variant loses its padding. The last is valid base64 but decodes to 63 bytes, one too
  // few for a signature.
  std::string const variants[] = {good + "\n", good.substr(0, 40) + " " + good.substr(40), good.substr(0, 86),
                                  bad_bits, "", base64_encode(std::string(63, 'x'))};
  for (auto const& signature : variants) {
    auto manifest = signed_manifest();
    manifest.signature = signature;
    auto const result = verify_signed_manifest(manifest, runtime);
    ASSERT_FALSE(result) << signature;
    EXPECT_EQ(result.error().text(), untrusted()) << signature;
  }
  // A signature without + or / is the same in both alphabets and would rightly verify, so the
  // check is skipped then.
  if (url_safe != good) {
    auto manifest = signed_manifest();
    manifest.signature = url_safe;
    EXPECT_EQ(verify_signed_manifest(manifest, runtime).error().text(), untrusted());
  }
}

TEST(ManifestSignature, SignatureOverStoredTextIsRefused) {
  auto manifest = signed_manifest();
  std::string pretty;
  // The signature made here is genuine but covers the indented text, while verification compares
  // against the canonical bytes of the same view.
  json::append_pretty(manifest_signed_view(manifest.payload), pretty);
  manifest.signature = base64_encode(testing::sign(pretty));
  EXPECT_EQ(verify_signed_manifest(manifest, test_runtime()).error().text(), untrusted());
}

TEST(ManifestSignature, NonCanonicalScalarIsRefused) {
  auto manifest = signed_manifest();
  auto raw = *base64_decode(manifest.signature);
  // s + L, the group order, verifies under a lax check.
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The scalar s fills bytes 32 to 63, lowest byte first, so the sum runs upwards with a carry:
  // 0xf0 + 0xed is 0x1dd, which stores 0xdd and carries 1. Both s and the order are below 2^253,
  // so the sum fits in 32 bytes and the last carry is zero.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The cast matters where char is signed: without it a byte of 0xf0 would be added as -16.
    unsigned const sum = static_cast<unsigned char>(raw[32 + i]) + kOrder[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  manifest.signature = base64_encode(raw);
  EXPECT_EQ(verify_signed_manifest(manifest, test_runtime()).error().text(), untrusted());
}

TEST(ManifestSignature, SmallOrderKeyIsRefused) {
  // With the identity as key, R = identity and s = 0 satisfy the equation.
  auto runtime = test_runtime();
  runtime.update_key = {};
  // The check is s*B = R + h*A. With A and R the identity and s zero, both sides are the identity
  // for whatever hash h the message gives, so this one signature would fit every manifest. The key
  // itself has to be refused.
  runtime.update_key[0] = 1;
  auto manifest = signed_manifest();
  std::string raw(64, '\0');
  raw[0] = 1;
  manifest.signature = base64_encode(raw);
  EXPECT_EQ(verify_signed_manifest(manifest, runtime).error().text(), untrusted());
}

TEST(ManifestSignature, StoredFormDoesNotMatter) {
  // Re-indented, reordered, nulls spelled out: the record as read is signed.
  auto const manifest = signed_manifest();
  Pointer pointer{"1.2.3", "1.2.3-a", manifest};
  auto value = json::parse(pointer_pretty(pointer));
  ASSERT_TRUE(value);
  // A missing step leaves node null, so the walk ends at the assertion below instead of following
  // a null pointer.
  json::Value* node = value->as_object() ? value->as_object()->find("manifest") : nullptr;
  node = node && node->as_object() ? node->as_object()->find("payload") : nullptr;
  json::Object* payload = node ? node->as_object() : nullptr;
  ASSERT_NE(payload, nullptr);
  payload->set("delta_archive", nullptr);
  payload->set("deltaOnly", false);
  // The signed view writes an empty deltas whether or not the text has one, so removing it leaves
  // the signed bytes alone.
  payload->erase("deltas");
  json::Value* files = payload->find("files");
  ASSERT_TRUE(files && files->as_object());
  for (auto& [path, record] : *files->as_object()) {
    auto const* executable = record.find("executable");
    // An absent executable reads as false, so it may be dropped where it is false. Dropping a true
    // one would change the record and break the signature. The erase touches the inner record, not
    // the map being walked.
    if (executable && executable->as_bool() && !*executable->as_bool() && record.as_object())
      record.as_object()->erase("executable");
  }
  auto const reparsed = parse_pointer(json::to_compact(*value));
  ASSERT_TRUE(reparsed) << reparsed.error().text();
  EXPECT_TRUE(verify_signed_manifest(reparsed->manifest, test_runtime()));
}

// One edit to a good payload, made before it is signed again. An empty error means that the edited
// manifest must still verify.
struct ContentCase {
  char const* name;
  std::function<void(Manifest&)> change;
  std::string error;  // the error's full text
};

std::string invalid(std::string_view message) { return "invalid update metadata: " + std::string(message); }

TEST(ManifestContent, ChecksInOrder) {
  auto const incompatible = UpdateError::incompatible_runtime().text();
  // Some edits break two rules and so fix the order: a family of "F" is neither hex nor this
  // runtime's, and the SHA-256 message wins. The archive cases mark the limits: 21 bytes is less
  // than the closing record of a ZIP, and 1,073,741,824 is the largest size accepted.
  ContentCase const cases[] = {
      {"schema 3", [](Manifest& m) { m.schema = 3; }, invalid("unsupported native update schema")},
      {"other kind", [](Manifest& m) { m.kind = "x"; }, invalid("unsupported native update schema")},
      {"loose version", [](Manifest& m) { m.version = "1.2"; }, invalid("version must be strict numeric semver")},
      {"family not hex", [](Manifest& m) { m.runtime_family = "F"; }, invalid("invalid SHA-256 value")},
      {"other family", [](Manifest& m) { m.runtime_family = std::string(64, '2'); }, incompatible},
      {"other protocol", [](Manifest& m) { m.host_protocol = 4; }, incompatible},
      {"other data schema", [](Manifest& m) { m.data_schema = 6; }, incompatible},
      {"platform case", [](Manifest& m) { m.platform = "Linux"; }, incompatible},
      {"architecture", [](Manifest& m) { m.architecture = "arm64"; }, incompatible},
      {"host file", [](Manifest& m) { m.files["host/x"] = m.files.at("data/table.json"); },
       invalid("unsafe/colliding inventory path: host/x")},
      {"no entry point",
       [](Manifest& m) {
         // The path leaves its group too; a group naming an unsigned file would be a different
         // error.
         m.files.erase("frontend/index.html");
         m.payload.frontend.clear();
       },
       invalid("frontend entry point is missing")},
      {"path in two groups", [](Manifest& m) { m.payload.data.push_back("frontend/index.html"); },
       invalid("payload group has missing or duplicate path")},
      {"group path unsigned", [](Manifest& m) { m.payload.skills.push_back("skills/none.md"); },
       invalid("payload group has missing or duplicate path")},
      {"frontend group prefix",
       [](Manifest& m) {
         // The path moves rather than being added, since a path in two groups is refused with
         // another message.
         m.payload.frontend.push_back("data/table.json");
         m.payload.data.clear();
       },
       invalid("frontend group path mismatch")},
      {"skills group prefix",
       [](Manifest& m) {
         m.payload.skills.push_back("data/table.json");
         m.payload.data.clear();
       },
       invalid("skills group path mismatch")},
      {"agent not executable", [](Manifest& m) { m.files["agent/run"].executable = false; },
       invalid("replacement agent must be a signed executable under agent/")},
      {"file in no group", [](Manifest& m) { m.payload.agent.reset(); },
       invalid("every signed file must belong to exactly one payload group")},
      {"no archive, not deltaOnly", [](Manifest& m) { m.archive.reset(); },
       invalid("full archive is required unless deltaOnly is signed")},
      {"archive name upper ZIP", [](Manifest& m) { m.archive->file = "a.ZIP"; }, invalid("invalid signed archive descriptor")},
      {"archive 21 bytes", [](Manifest& m) { m.archive->bytes = 21; }, invalid("invalid signed archive descriptor")},
      {"archive 1 GiB + 1", [](Manifest& m) { m.archive->bytes = 1'073'741'825; }, invalid("invalid signed archive descriptor")},
      {"archive 1 GiB", [](Manifest& m) { m.archive->bytes = 1'073'741'824; }, ""},
      {"archive named .zip", [](Manifest& m) { m.archive->file = ".zip"; }, ""},
      {"delta without archive",
       [](Manifest& m) { m.deltas["data/table.json"] = DeltaRecord{{}, {}, m.files["data/table.json"].sha256, 2, {}}; },
       invalid("delta records require a signed delta archive")},
      {"deltaOnly without delta archive",
       [](Manifest& m) {
         m.archive.reset();
         m.delta_only = true;
       },
       invalid("deltaOnly metadata requires a signed delta archive")},
      {"baseline version", [](Manifest& m) { m.version = testing::kBaselineVersion; }, invalid("update version equals baseline")},
      {"unsafe integer", [](Manifest& m) { m.files["data/table.json"].bytes = 9'007'199'254'740'992ULL; },
       invalid("canonical signed JSON integer exceeds JavaScript safe range")},
  };
  auto const runtime = test_runtime();
  for (auto const& c : cases) {
    auto manifest = signed_manifest();
    c.change(manifest.payload);
    // 9,007,199,254,740,992 is 2^53, one past the largest safe integer, so this payload has no
    // canonical form to sign. It keeps its old signature, and the integer error shows that the
    // canonical bytes are built before the signature is judged.
    if (c.error != invalid("canonical signed JSON integer exceeds JavaScript safe range")) testing::sign_manifest(manifest);
    auto const result = verify_signed_manifest(manifest, runtime);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().text();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
  }
}

TEST(ManifestContent, ContentIsJudgedOnlyAfterTheSignature) {
  auto manifest = signed_manifest();
  manifest.payload.schema = 3;  // changed after signing
  // The same edit signed again gives the schema message in the table above; here the signature
  // error must come first.
  EXPECT_EQ(verify_signed_manifest(manifest, test_runtime()).error().text(), untrusted());
}

TEST(ManifestContent, CanonicalSizeLimit) {
  auto const runtime = test_runtime();
  auto manifest = signed_manifest();
  auto const base = manifest_canonical_bytes(manifest.payload)->size();
  // "notes":null becomes "notes":"<n bytes>": 2 + n - 4 more bytes.
  manifest.payload.notes = std::string(1'048'576 - base + 2, 'n');
  // With a base of 1000 bytes, n is 1,048,576 - 1000 + 2 = 1,047,578, and 1000 + n - 2 is exactly
  // the limit, which still passes.
  ASSERT_EQ(manifest_canonical_bytes(manifest.payload)->size(), 1'048'576u);
  testing::sign_manifest(manifest);
  EXPECT_TRUE(verify_signed_manifest(manifest, runtime));
  manifest.payload.notes->push_back('n');
  testing::sign_manifest(manifest);
  EXPECT_EQ(verify_signed_manifest(manifest, runtime).error().text(), invalid("manifest is too large"));
}

// Works on its own copy of the payload. The delta has no base file and takes its content from one
// literal, whose chunk name must match the key in the chunks map. The result still has to be
// signed by the caller.
Manifest delta_only(Manifest m, std::string const& base_version, std::string const& base_digest) {
  m.archive.reset();
  m.delta_only = true;
  DeltaArchiveMetadata archive;
  archive.base = {base_version, base_digest};
  archive.archive = {"delta.zip", std::string(64, 'd'), 100};
  archive.chunks[std::string(64, 'c')] = {std::string(64, 'c'), 2};
  m.delta_archive = archive;
  auto const& target = m.files.at("data/table.json");
  m.deltas["data/table.json"] = DeltaRecord{{}, {}, target.sha256, target.bytes, {LiteralOperation{std::string(64, 'c'), 0, 2}}};
  return m;
}

TEST(ManifestContent, DeltaOnlyBaseMustBeTheBaseline) {
  auto const runtime = test_runtime();
  auto const digest = *inventory_digest(runtime.descriptor.baseline_files);
  struct Case {
    std::string version, digest, error;
  };
  // Each refused case gets one half of the pair wrong. The wrong digest is that of an empty file
  // map, so it is well formed and fails only by comparison.
  Case const cases[] = {
      {testing::kBaselineVersion, digest, ""},
      {testing::kBaselineVersion, *inventory_digest({}), invalid("deltaOnly base must identify the exact immutable baseline")},
      {"0.9.0", digest, invalid("deltaOnly base must identify the exact immutable baseline")},
  };
  for (auto const& c : cases) {
    auto manifest = signed_manifest();
    manifest.payload = delta_only(manifest.payload, c.version, c.digest);
    testing::sign_manifest(manifest);
    auto const result = verify_signed_manifest(manifest, runtime);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST(InventoryDigest, CanonicalFileMap) {
  FileMap const files{{"data/x", {"ab", 3, false}}};
  EXPECT_EQ(*inventory_digest(files), sha256_hex(std::string_view(R"({"data/x":{"bytes":3,"executable":false,"sha256":"ab"}})")));
  // Pins sha256_hex to the known digest of empty input, because the line above compares only with
  // that function's own output.
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace mb::updates
