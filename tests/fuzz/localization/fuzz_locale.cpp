// Normalisation must only ever yield supported tags; placeholder filling must
// terminate and leave text without "{" untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "localization/locale.h"
#include "localization/translation.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);

  if (auto tag = mb::normalize_locale(text); tag && !mb::is_supported_locale(*tag)) std::abort();

  std::vector<std::string> const args = {"A", "{0}", ""};
  std::string const filled = mb::translate_with_args(mb::TranslationTable{}, text, args);
  if (text.find('{') == std::string_view::npos && filled != text) std::abort();
  return 0;
}
