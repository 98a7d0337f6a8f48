/*
 * Locates ill-formed UTF-8, describes it and can replace it. One helper judges the sequence at a
 * given index, and both the search and the repair walk the text by the length it returns. The
 * search stops at the first error, while the repair skips the bad bytes and carries on.
 */
#include "core/utf8_error.h"

#include <cstdint>

namespace mb {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid sequence at `i`, or the error it starts.
struct Step {
  std::size_t length = 0;  // valid sequence length when no error
  std::optional<Utf8Error> error;
};

// Needs i to be inside the text, as the first byte is read unchecked.
Step step_at(std::string_view bytes, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::uint8_t const first = at(i);
  if (first < 0x80) return {1, std::nullopt};
  auto fail = [&](std::optional<std::size_t> length) { return Step{0, Utf8Error{i, length}}; };
  std::size_t width = 0;
  // The gaps are deliberate: 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards
  // values past U+10FFFF. These and stray continuation bytes fail as one byte.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  else return fail(1);
  if (i + 1 >= bytes.size()) return fail(std::nullopt);
  std::uint8_t const second = at(i + 1);
  // The second byte's range depends on the first (no overlongs, surrogates
  // or values above U+10FFFF).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (first == 0xE0) lo = 0xA0;
  else if (first == 0xED) hi = 0x9F;
  else if (first == 0xF0) lo = 0x90;
  else if (first == 0xF4) hi = 0x8F;
  // Only the first byte is bad here; the second may start a sequence of its own, so E2 41 repairs
  // to U+FFFD and then "A".
  if (second < lo || second > hi) return fail(1);
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= bytes.size()) return fail(std::nullopt);
    // The k bytes before the mismatch form the bad sequence: in F0 9F 98 41, k is 3 and 41 is
    // judged afresh.
    if (!is_continuation(at(i + k))) return fail(k);
  }
  return {width, std::nullopt};
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = step_at(bytes, i);
    if (step.error) return step.error;
    i += step.length;
  }
  return std::nullopt;
}

std::string utf8_error_text(Utf8Error const& error) {
  if (error.length) {
    return "invalid utf-8 sequence of " + std::to_string(*error.length) + " bytes from index " +
           std::to_string(error.index);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.index);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step step = step_at(bytes, i);
    if (!step.error) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // An error without a length runs to the end of the text, so one U+FFFD covers the rest and the
    // loop ends.
    i += step.error->length.value_or(bytes.size() - i);
  }
  return out;
}

}  // namespace mb
