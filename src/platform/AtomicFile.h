#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

// Replacing a small record file in one step, for the records root keeps in its run folder (the
// status record, the verified registry IDs): readers see the old file or the new one, never a
// part. Qt-free; header-only, so that the libraries that keep records share it without linking
// to each other.
namespace tarnwell::platform {

// Writes `text` to `temp` (made anew, never through a link), gives it `mode` whatever the umask,
// flushes it to the disk when `durable` and renames it over `target`. Absent on success, else what
// failed ("cannot write /run/tarnwell/.status-42.tmp: No space left on device"); the temporary
// file is gone then. Readers see the whole new text after the rename either way; `durable` only
// matters for a record that must outlive a crash of the machine.
inline std::optional<std::string> replaceFile(const std::string& temp, const std::string& target,
                                              std::string_view text, mode_t mode,
                                              bool durable = true)
{
    auto failed = [&](const std::string& what, int error) -> std::optional<std::string> {
        ::unlink(temp.c_str());
        return what + ": " + std::strerror(error);
    };
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        return "cannot write " + temp + ": " + std::strerror(errno);
    }
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    std::string_view rest = text;
    while (error == 0 && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    if (error == 0 && durable && ::fsync(fd) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) {
        return failed("cannot write " + temp, error);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        return failed("cannot place " + target, errno);
    }
    return std::nullopt;
}

}  // namespace tarnwell::platform
