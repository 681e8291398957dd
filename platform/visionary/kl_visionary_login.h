#pragma once
// The login exchange shared by both ends: the camera hands out a random
// challenge, the client answers with SHA-256 over the password and the
// challenge, so the password never travels.
#include <array>
#include <cstdint>
#include <string>

namespace visionary {
namespace login {

constexpr size_t kChallengeSize = 16;
using Challenge = std::array<uint8_t, kChallengeSize>;
using Digest = std::array<uint8_t, 32>;

Digest digest(const std::string& password, const Challenge& challenge);
Challenge newChallenge();

// Makes a first digest and challenge in the calling thread. The crypto
// library registers its clean-up at exit on its first use (starting it with
// OPENSSL_init_crypto(0, ...) does not), so an exit handler or static
// registered after this call, one that stops threads doing logins, runs
// before that clean-up.
void startCrypto();

}  // namespace login
}  // namespace visionary
