/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and turns them to and from hex text.
 * One context serves an object for its whole life: the constructor readies it, update feeds it,
 * and finish takes the result and readies it again for the next message.
 */
#include "image/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarnwell::image {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>())
{
    state_->context = EVP_MD_CTX_new();
    // A throw here leaks nothing: state_ is already constructed, so its destructor frees the
    // context, even a null one.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t length)
{
    if (length > 0 && EVP_DigestUpdate(state_->context, data, length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

Digest Sha256::finish()
{
    Digest digest{};
    unsigned int length = 0;
    // After EVP_DigestFinal_ex the context takes no more data until it is initialised again, hence
    // the second init.
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size() ||
        EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::string hex(const Digest& digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

bool parseHex(std::string_view text, Digest& digest)
{
    if (text.size() != 64) {
        return false;
    }
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    // Filled apart from digest, so that a bad digit leaves the caller's value untouched.
    Digest parsed{};
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const int high = value(text[2 * i]);
        const int low = value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // For "7F", high is 7 and low is 15, giving 112 + 15 = 127.
        parsed[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    digest = parsed;
    return true;
}

}  // namespace tarnwell::image
