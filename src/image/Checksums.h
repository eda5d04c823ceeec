#pragma once

#include <optional>
#include <string>
#include <string_view>

// The SHA-256 a checksum file gives for an image. Publishers put one beside the image: a file of
// its own (debian.img.xz.sha256) or one list for several (SHA256SUMS), in the form sha256sum
// writes ("HEX  NAME", "HEX *NAME") or the tagged form ("SHA256 (NAME) = HEX"). Pure; Qt-free.
namespace tarnwell::image {

// The checksum (64 lower-case hex digits) that `text` gives for the file called `name`, or for
// its only entry when `single` (a NAME.sha256 file, which may hold a bare checksum). Absent when
// it names no such file.
std::optional<std::string> checksumFor(std::string_view text, std::string_view name, bool single);

// The files beside an image that may hold its checksum, in the order they are looked at:
// NAME.sha256, NAME.sha256sum, SHA256SUMS, sha256sum.txt.
inline constexpr std::string_view kChecksumFiles[] = {"SHA256SUMS", "sha256sum.txt"};
inline constexpr std::string_view kChecksumSuffixes[] = {".sha256", ".sha256sum"};

}  // namespace tarnwell::image
