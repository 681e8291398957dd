/*
 * Makes the random challenge and the SHA-256 digest that answers it.
 */
#include "platform/visionary/kl_visionary_login.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <random>
#include <vector>

namespace visionary {
namespace login {

Digest digest(const std::string& password, const Challenge& challenge)
{
    std::vector<uint8_t> text(password.begin(), password.end());
    // Both ends must hash the password first and the challenge after it, or their digests differ.
    text.insert(text.end(), challenge.begin(), challenge.end());
    Digest d{};
    ::SHA256(text.data(), text.size(), d.data());
    return d;
}

Challenge newChallenge()
{
    Challenge c{};
    // If RAND_bytes fails, std::random_device fills the whole challenge instead.
    if (::RAND_bytes(c.data(), static_cast<int>(c.size())) != 1) {
        std::random_device rd;
        for (auto& b : c)
            b = static_cast<uint8_t>(rd());
    }
    return c;
}

void startCrypto()
{
    digest("", newChallenge());
}

}  // namespace login
}  // namespace visionary
