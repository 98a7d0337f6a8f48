// The "--legacy-key" helper mode: prints the protected credential key that an
// older installation stored, first looked up in the Secret Service (items with
// "application" = "Pinewell Live"), then in KDE Wallet.
#pragma once

namespace mb {

// Writes {"key":"<Base64>"} and a line feed to standard output and returns 0,
// or writes the one failure line to standard error and returns 1. Nothing
// else is ever written; the key is never logged.
int read_legacy_key();

}  // namespace mb
