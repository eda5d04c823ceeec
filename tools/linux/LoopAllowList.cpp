// The loop devices that count as external drives (the root-only tests' allow-list).
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "linux/SysTree.h"

namespace tarnwell::linuxtool {

namespace fs = std::filesystem;

std::set<std::string> readLoopAllowList(const fs::path& path, uid_t trustedOwner)
{
    struct stat info {};
    // Only a plain file that nobody but its trusted owner can change counts; anything else is
    // ignored, so an unprivileged user cannot make a loop device look like a drive.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != trustedOwner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        folder.st_uid != trustedOwner || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
    }
    std::set<std::string> names;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.pop_back();
        }
        const bool wellFormed =
            line.size() > 4 && line.starts_with("loop") &&
            std::all_of(line.begin() + 4, line.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (wellFormed) {
            names.insert(line);
        }
    }
    return names;
}

}  // namespace tarnwell::linuxtool
