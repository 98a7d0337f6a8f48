/*
 * Looks texts up in a table and fills numbered placeholders in one left-to-right pass over the
 * translated text. Output goes to a separate string, so the scan moves only through the template.
 */
#include "localization/translation.h"

#include <cstdint>
#include <limits>

namespace mb {

std::string translate(TranslationTable const& table, std::string_view source) {
  auto found = table.find(source);
  return found != table.end() ? found->second : std::string(source);
}

namespace {

// The argument index named by the text between braces, if it names one.
std::optional<std::size_t> placeholder_index(std::string_view digits, std::size_t argument_count) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap round to a small, valid-looking index.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Leading zeros are accepted: "{01}" names argument 1.
  if (value >= argument_count) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace

std::string translate_with_args(TranslationTable const& table, std::string_view source,
                                std::vector<std::string> const& args) {
  std::string const template_text = translate(table, source);
  // A view into template_text, which is why the translation is held in a named local for the whole
  // loop.
  std::string_view rest = template_text;
  std::string out;
  for (;;) {
    std::size_t open = rest.find('{');
    if (open == std::string_view::npos) break;
    out.append(rest.substr(0, open));
    rest.remove_prefix(open);
    // For "{{0}" the first try sees "{0", which is no number, so one brace is copied; the next
    // round then finds "{0}".
    std::size_t close = rest.find('}', 1);
    auto index = close == std::string_view::npos ? std::nullopt : placeholder_index(rest.substr(1, close - 1), args.size());
    if (index) {
      out.append(args[*index]);
      rest.remove_prefix(close + 1);
    } else {
      // Only the brace is literal: what follows may still hold a placeholder.
      out.push_back('{');
      rest.remove_prefix(1);
    }
  }
  out.append(rest);
  return out;
}

}  // namespace mb
