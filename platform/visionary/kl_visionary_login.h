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

}  // namespace login
}  // namespace visionary
