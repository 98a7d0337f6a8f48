// Catalogues of interface texts keyed by their English source text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb {

// English source text -> translation, ordered by the bytes of the key.
// An empty table translates every text to itself.
using TranslationTable = std::map<std::string, std::string, std::less<>>;

// Reads "<folder>/<tag>.json": a regular file (not a link) of at most
// 2 MiB holding {"locale": <tag>, "strings": {source: translation, ...}}
// with at most 10,000 entries, keys of at most 16,000 bytes and values of
// at most 32,000 bytes. Any broken rule gives none, never a partial table.
std::optional<TranslationTable> load_translation_table(std::string const& folder, std::string_view tag);

// The table's text for `source`, else `source` itself (exact byte match).
std::string translate(TranslationTable const& table, std::string_view source);

// translate(), then every "{N}" (N decimal digits, below args.size())
// replaced by args[N]. Other braces stay as they are; inserted arguments
// are not scanned again.
std::string translate_with_args(TranslationTable const& table, std::string_view source,
                                std::vector<std::string> const& args);

}  // namespace mb
