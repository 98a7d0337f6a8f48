// What handling a secret leaves besides its own buffers: the vector registers
// that copied it, and the stack below the caller, where lazy symbol binding
// and signal delivery save those registers. Cleared as cryptographic
// libraries clear after handling a key.
#pragma once

namespace mb {

// Clears the vector registers, then the stack area below the caller's frame
// (kSecretStackDepth bytes). Call it from a frame above every call that
// handled the secret, once the secret's own buffers are wiped.
void wipe_secret_traces();

inline constexpr unsigned kSecretStackDepth = 64 * 1024;

}  // namespace mb
