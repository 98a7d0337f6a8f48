/*
 * Turns script values into host strings and host replies back into script values, passing long
 * text as an array of pieces instead of one string. Reading accepts either form and joins the
 * pieces. Replying puts a status character ahead of the body, and cuts a long body only between
 * UTF-8 characters, since each piece becomes a script string by itself.
 */
#include "framework/invoke_wire.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace mb::fw {
namespace {

using BytesPtr = GOwned<GBytes, g_bytes_unref>;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The view borrows from `bytes` and is valid only while that reference is held. Empty bytes may
// have a null data pointer, hence the "".
std::string_view view_of(GBytes* bytes) {
  gsize size = 0;
  auto const* data = static_cast<char const*>(g_bytes_get_data(bytes, &size));
  return {data ? data : "", size};
}

}  // namespace

// `max` must be at least 4, or a character longer than `max` would leave the cut where it began
// and the loop would not advance. Empty text gives no pieces.
std::vector<std::string_view> split_utf8_pieces(std::string_view text, std::size_t max) {
  std::vector<std::string_view> pieces;
  pieces.reserve(text.size() / max + 1);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = std::min(at + max, text.size());
    // A character is at most 4 bytes: back off at most 3 to its first byte.
    std::size_t cut = end;
    while (cut < text.size() && cut > end - 3 && is_continuation(text[cut])) --cut;
    // With `max` 4 and "abcé", byte 4 is the second half of "é", so the cut moves back to 3:
    // "abc", then "é". If no first byte is found, the text is not UTF-8 and the full-length cut
    // stands.
    if (cut < text.size() && !is_continuation(text[cut])) end = cut;
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

std::optional<std::string> read_invoke_text(JSCValue* value) {
  if (jsc_value_is_string(value)) {
    // Taken as bytes with a length, so a NUL inside the text does not end it.
    BytesPtr bytes(jsc_value_to_string_as_bytes(value));
    return std::string(view_of(bytes.get()));
  }
  if (!jsc_value_is_array(value)) return std::nullopt;
  GPtr<JSCValue> length(jsc_value_object_get_property(value, "length"));
  int count = length && jsc_value_is_number(length.get()) ? jsc_value_to_int32(length.get()) : -1;
  // A missing or non-numeric length arrives here as -1; zero passes and gives an empty text.
  if (count < 0) return std::nullopt;
  // No reserve from `length`: a sub-frame may forge a sparse array; the
  // first hole ends the walk.
  std::vector<BytesPtr> pieces;
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    GPtr<JSCValue> piece(jsc_value_object_get_property_at_index(value, static_cast<guint>(i)));
    if (!piece || !jsc_value_is_string(piece.get())) return std::nullopt;
    pieces.emplace_back(jsc_value_to_string_as_bytes(piece.get()));
    total += g_bytes_get_size(pieces.back().get());
  }
  std::string text;
  text.reserve(total);
  for (auto const& piece : pieces) text += view_of(piece.get());
  return text;
}

// A short reply is one string, the status then the body; a long one is an array whose first item
// is the status alone. `status` must be ASCII to be valid UTF-8 by itself.
GPtr<JSCValue> make_invoke_reply(JSCContext* js, char status, std::string body) {
  if (body.size() <= kInvokePiece) {
    body.insert(body.begin(), status);
    BytesPtr bytes(g_bytes_new(body.data(), body.size()));
    return GPtr<JSCValue>(jsc_value_new_string_from_bytes(js, bytes.get()));
  }
  // The pieces are views of one buffer that owns the body: no copies.
  auto* owned = new std::string(std::move(body));
  BytesPtr whole(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer text) { delete static_cast<std::string*>(text); }, owned));
  g_autoptr(GPtrArray) items = g_ptr_array_new_with_free_func(g_object_unref);
  char const status_text[] = {status, '\0'};
  g_ptr_array_add(items, jsc_value_new_string(js, status_text));
  for (auto piece : split_utf8_pieces(*owned, kInvokePiece)) {
    // Each part keeps a reference to `whole`, so the body lives until the last part is released.
    BytesPtr part(g_bytes_new_from_bytes(whole.get(), static_cast<gsize>(piece.data() - owned->data()), piece.size()));
    g_ptr_array_add(items, jsc_value_new_string_from_bytes(js, part.get()));
  }
  return GPtr<JSCValue>(jsc_value_new_array_from_garray(js, items));
}

}  // namespace mb::fw
