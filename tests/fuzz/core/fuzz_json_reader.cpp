// Reads arbitrary bytes as JSON: the tree reader, the checker and the typed
// cursor must agree, never crash, and compact output must read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json_canonical.h"
#include "core/json/json_cursor.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace {

using namespace mb::json;

constexpr Field kFields[] = {{"a"}, {"b", Presence::optional}, {"c", Presence::defaulted}};
constexpr RecordShape kRecord{"Record", kFields};
constexpr Field kCopy[] = {{"offset"}, {"length"}};
constexpr Field kLiteral[] = {{"chunk"}, {"offset"}, {"length"}};
constexpr RecordShape kVariants[] = {{"copy", kCopy}, {"literal", kLiteral}};
constexpr TaggedShape kTagged{"Operation", "kind", kVariants};

void check(bool condition) {
  if (!condition) std::abort();
}

// Members read by type by their position, so that typed and skipping paths run.
ReadStatus read_any_member(Cursor& cursor, std::size_t field) {
  if (field % 3 == 0) {
    if (auto n = cursor.read_u64(); !n) return mb::unexpected(n.error());
    return {};
  }
  if (field % 3 == 1) {
    if (auto s = cursor.read_str(); !s) return mb::unexpected(s.error());
    return {};
  }
  return cursor.skip();
}

// Adds a member or item to every container: each change copies the
// container out of the reader's arena first.
void change_every_container(Value& value) {
  if (auto* object = value.as_object()) {
    for (auto& member : *object) change_every_container(member.value);
    object->set("\x7f", nullptr);
  } else if (auto* array = value.as_array()) {
    for (auto& item : *array) change_every_container(item);
    array->push_back(nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);

  auto value = parse(text);
  Cursor checker(text);
  bool const checks = checker.skip() && checker.finish();
  // The checker looks at number syntax only, so only a range error may differ.
  check(checks || !value.has_value());
  check(value.has_value() || !checks || value.error().message == "number out of range");

  if (value) {
    std::string const compact = to_compact(*value);
    auto again = parse(compact);
    check(again.has_value() && *again == *value);
    auto pretty = parse(to_pretty_document(*value));
    check(pretty.has_value() && *pretty == *value);
    std::string canonical;
    if (append_canonical(*value, canonical)) check(parse(canonical).has_value());

    // A changed copy leaves the read tree alone, and outlives it.
    Value changed = *value;
    change_every_container(changed);
    check(to_compact(*value) == compact);
    std::string const changed_text = to_compact(changed);
    value = Value();
    check(to_compact(changed) == changed_text);
  }

  Cursor record(text);
  (void)record.read_record(kRecord, [](std::size_t field, Cursor& member) { return read_any_member(member, field); });
  Cursor tagged(text);
  (void)tagged.read_tagged(kTagged, [](std::size_t, std::size_t field, Cursor& member) {
    return read_any_member(member, field);
  });
  Cursor map(text, kNoDepthLimit);
  (void)map.read_map([](std::string_view, Cursor& member) -> ReadStatus {
    auto raw = member.read_raw();
    if (!raw) return mb::unexpected(raw.error());
    return {};
  });
  return 0;
}
