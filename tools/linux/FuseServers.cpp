// The FUSE drivers that hold block devices open, found through /proc.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "linux/SysTreeParts.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

using detail::number;

namespace {

std::optional<unsigned> fuseConnection(const fs::path& fdinfo)
{
    // "fuse_connection:\t41": the connection a /dev/fuse descriptor serves (Linux 6.x fdinfo).
    std::ifstream file(fdinfo);
    constexpr std::string_view kKey = "fuse_connection:";
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(kKey)) {
            std::string_view value = std::string_view(line).substr(kKey.size());
            while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
                value.remove_prefix(1);
            }
            return number<unsigned>(std::string(value));
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<FuseServer> readFuseServers(const fs::path& proc)
{
    std::vector<FuseServer> servers;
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
        std::error_code fdError;
        const fs::path fds = process->path() / "fd";
        for (fs::directory_iterator fd(fds, fdError), fdEnd; !fdError && fd != fdEnd;
             fd.increment(fdError)) {
            // Only what lies under /dev is looked at: stat on a file of a FUSE mount would ask
            // its driver, which may not answer.
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd->path(), linkError);
            if (linkError || !target.string().starts_with("/dev/")) {
                continue;
            }
            struct stat info {};
            if (::stat(fd->path().c_str(), &info) != 0) {
                continue;
            }
            if (S_ISCHR(info.st_mode) && info.st_rdev == makedev(10, 229)) {
                servesFuse = true;
                if (!server.connection) {
                    server.connection =
                        fuseConnection(process->path() / "fdinfo" / fd->path().filename());
                }
            } else if (S_ISBLK(info.st_mode)) {
                server.devices.emplace_back(major(info.st_rdev), minor(info.st_rdev));
            }
        }
        if (servesFuse && !server.devices.empty()) {
            servers.push_back(std::move(server));
        }
    }
    return servers;
}

}  // namespace tarnwell::linuxtool
