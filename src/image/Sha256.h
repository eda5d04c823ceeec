#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// SHA-256 through the system's crypto library (which uses the processor's SHA instructions where
// there are any). Qt-free.
namespace tarnwell::image {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t length);
    // The digest of everything given since construction or the last reset; starts afresh.
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// 64 lower-case hex digits.
std::string hex(const Digest& digest);
// The digest of 64 hex digits in either case; absent for any other text.
bool parseHex(std::string_view text, Digest& digest);

}  // namespace tarnwell::image
