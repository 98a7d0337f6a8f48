// Runs the vault-key lookup once for the end-to-end tests: prints the key and
// exits 0, or exits 3 when there is none.
#include <cstdio>

#include "secrets/vault_key.h"

int main() {
  auto key = mb::secrets::read_or_create_vault_key();
  if (!key) return 3;
  std::printf("%.*s\n", static_cast<int>(key->view().size()), key->view().data());
  return 0;
}
