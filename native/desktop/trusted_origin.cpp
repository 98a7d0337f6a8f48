/*
 * Tests an address against a prefix whose closing slash rules out longer host names.
 */
#include "desktop/trusted_origin.h"

namespace mb {

bool is_trusted_origin(std::string_view url) { return url.starts_with(kTrustedOrigin); }

}  // namespace mb
