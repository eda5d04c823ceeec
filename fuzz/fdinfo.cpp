// One /proc/PID/fdinfo/N file as the linux tool reads it to find the FUSE connection a driver
// serves and the mount its descriptor lies on.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "linux/SysTreeParts.h"

using namespace tarnwell::linuxtool;

namespace {

// Whether some line of `text` is `key`, blanks, then exactly the decimal digits of `value`.
bool hasLine(std::string_view text, std::string_view key, long long value)
{
    const std::string digits = std::to_string(value);
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(key)) {
            continue;
        }
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        long long parsed = 0;
        const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), parsed);
        if (error == std::errc() && stop == line.data() + line.size() && parsed == value) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const detail::FdInfo info = detail::parseFdInfo(text);
    // A value is only ever one that a line of the file states as a whole number.
    if (info.mountID) {
        FUZZ_CHECK(hasLine(text, "mnt_id:", *info.mountID));
    }
    if (info.connection) {
        FUZZ_CHECK(hasLine(text, "fuse_connection:", *info.connection));
    }
    return 0;
}
