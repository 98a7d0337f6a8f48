#include "core/os_error.h"

#include <locale.h>
#include <string.h>

namespace mb {

std::string os_error_description(int code) {
  // strerror follows LC_MESSAGES/LANGUAGE once the toolkit set the locale;
  // these texts are part of the behaviour, so read them from the C locale.
  static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale != static_cast<locale_t>(nullptr)) return strerror_l(code, c_locale);
  return strerrordesc_np(code) ? strerrordesc_np(code) : "Unknown error";
}

std::string OsError::text() const {
  if (!message.empty()) return message;
  return os_error_description(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace mb
