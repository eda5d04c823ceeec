// The FUSE drivers that hold block devices open, found through /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "linux/SysTreeParts.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

using detail::number;

namespace detail {

FdInfo parseFdInfo(std::string_view text)
{
    FdInfo info;
    auto value = [](std::string_view line, std::string_view key) -> std::optional<std::string> {
        if (!line.starts_with(key)) {
            return std::nullopt;
        }
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) {
            line.remove_prefix(1);
        }
        return std::string(line);
    };
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (auto id = value(line, "mnt_id:")) {
            info.mountID = number<int>(id);
        } else if (auto connection = value(line, "fuse_connection:")) {
            info.connection = number<unsigned>(connection);
        }
    }
    return info;
}

MountIDs parseMountIDs(std::string_view text)
{
    MountIDs ids;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string line(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t separator = line.find(" - ");
        const std::size_t firstSpace = line.find(' ');
        if (separator == std::string::npos || firstSpace == std::string::npos) {
            continue;
        }
        const auto id = number<int>(line.substr(0, firstSpace));
        if (!id) {
            continue;
        }
        const std::size_t typeStart = separator + 3;
        const std::string type = line.substr(typeStart, line.find(' ', typeStart) - typeStart);
        ids.all.insert(*id);
        if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") ||
            type.starts_with("fuseblk.")) {
            ids.fuse.insert(*id);
        }
    }
    return ids;
}

}  // namespace detail

namespace {

template <typename Read>
auto readWhole(const fs::path& path, Read read)
{
    std::ifstream file(path);
    return read(std::string{std::istreambuf_iterator<char>(file), {}});
}

// The type and device number of what a process holds open, taken without asking any file system:
// the descriptor link is opened with O_PATH (no lookup below it and no open call into its file
// system) and read with statx asking for nothing and allowed no sync, so the answer comes from the
// inode the kernel holds. A plain stat() of a file on a FUSE mount would ask its driver, which
// may never answer, and the writing verbs that call this would wait with it.
std::optional<struct statx> heldFile(const fs::path& link)
{
    const int fd = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct statx info {};
    const int result = ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &info);
    ::close(fd);
    if (result != 0) {
        return std::nullopt;
    }
    return info;
}

}  // namespace

std::vector<FuseServer> readFuseServers(const fs::path& proc)
{
    std::vector<FuseServer> servers;
    // Mount ids are unique across mount namespaces; a process in another namespace has its own
    // table, read when one of its descriptors names a mount not in ours.
    const detail::MountIDs ours = readWhole(proc / "self/mountinfo", detail::parseMountIDs);
    std::error_code error;
    for (fs::directory_iterator process(proc, error), end; !error && process != end;
         process.increment(error)) {
        const std::string name = process->path().filename().string();
        const auto pid = number<pid_t>(name);
        if (!pid) {
            continue;
        }
        FuseServer server;
        server.pid = *pid;
        bool servesFuse = false;
        std::optional<detail::MountIDs> theirs;
        std::error_code fdError;
        const fs::path fds = process->path() / "fd";
        for (fs::directory_iterator fd(fds, fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            // Only what lies under /dev can be a device node (the link's text comes from the
            // kernel's own record of the path and asks no file system). A FUSE mount can sit
            // under /dev too (/dev/shm), so its files are left out by their mount.
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (linkError || !target.string().starts_with("/dev/")) {
                continue;
            }
            const detail::FdInfo fdInfo = readWhole(process->path() / "fdinfo" / fd->path().filename(),
                                                    detail::parseFdInfo);
            if (!fdInfo.mountID) {
                continue;
            }
            const detail::MountIDs* table = &ours;
            if (!ours.all.contains(*fdInfo.mountID)) {
                if (!theirs) {
                    theirs = readWhole(process->path() / "mountinfo", detail::parseMountIDs);
                }
                table = &*theirs;
            }
            // A mount found in neither table is not known to be FUSE: heldFile still does not
            // wait on it.
            if (table->fuse.contains(*fdInfo.mountID)) {
                continue;
            }
            const auto info = heldFile(fd->path());
            if (!info) {
                continue;
            }
            if (S_ISCHR(info->stx_mode) && info->stx_rdev_major == 10 &&
                info->stx_rdev_minor == 229) {
                servesFuse = true;
                if (!server.connection) {
                    server.connection = fdInfo.connection;
                }
            } else if (S_ISBLK(info->stx_mode)) {
                server.devices.emplace_back(info->stx_rdev_major, info->stx_rdev_minor);
            }
        }
        if (servesFuse && !server.devices.empty()) {
            servers.push_back(std::move(server));
        }
    }
    return servers;
}

}  // namespace tarnwell::linuxtool
