/*
 * Translates device names by string work alone, a "disk" name to and from its numbers and a kernel
 * name to and from its /dev path, and reads the first line of attribute files. parseDeviceName
 * accepts only text that deviceName would write, so a device has one spelling. Failure is reported
 * as an empty optional.
 */
#include "platform/linux/DeviceNames.h"

#include <charconv>
#include <fstream>

namespace tarnwell::platform::linuxdev {

namespace {

// A decimal number without sign or leading zeros ("0" itself is allowed).
template <typename Number>
std::optional<Number> parseDecimal(std::string_view text)
{
    // Without this, "disk012" and "disk12" would be two names for one device.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is no digit: "12x" gives 12 with `end`
    // at the x, so `end` must be compared too. A value too large for Number sets `error`.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

constexpr std::string_view kDiskPrefix = "disk";
constexpr std::string_view kDev = "/dev/";

}  // namespace

std::optional<DeviceName> parseDeviceName(std::string_view bsd)
{
    if (!bsd.starts_with(kDiskPrefix)) {
        return std::nullopt;
    }
    bsd.remove_prefix(kDiskPrefix.size());
    // Searched only after the prefix is gone, since "disk" has an "s" itself. For "12s1s2" the
    // first "s" splits, and "1s2" then fails as a number.
    const std::size_t split = bsd.find('s');
    DeviceName name;
    const auto diskseq = parseDecimal<std::uint64_t>(bsd.substr(0, split));
    if (!diskseq) {
        return std::nullopt;
    }
    name.diskseq = *diskseq;
    if (split != std::string_view::npos) {
        const auto partition = parseDecimal<std::uint32_t>(bsd.substr(split + 1));
        if (!partition || *partition == 0) {
            return std::nullopt;
        }
        name.partition = *partition;
    }
    return name;
}

std::string deviceName(std::uint64_t diskseq, std::optional<std::uint32_t> partition)
{
    std::string name = std::string(kDiskPrefix) + std::to_string(diskseq);
    if (partition) {
        name += "s" + std::to_string(*partition);
    }
    return name;
}

std::string deviceNode(std::string_view kernelName)
{
    std::string node(kDev);
    for (const char c : kernelName) {
        node.push_back(c == '!' ? '/' : c);
    }
    return node;
}

std::optional<std::string> kernelNameOfNode(std::string_view node)
{
    if (!node.starts_with(kDev)) {
        return std::nullopt;
    }
    std::string kernel(node.substr(kDev.size()));
    for (char& c : kernel) {
        if (c == '/') {
            c = '!';
        }
    }
    return kernel;
}

std::optional<std::string> readAttribute(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::string line;
    // An empty file fails here and is absent, while a file with just a line feed gives an empty
    // string.
    if (!file || !std::getline(file, line)) {
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

}  // namespace tarnwell::platform::linuxdev
