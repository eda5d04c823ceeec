#include "platform/RootOnly.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwell::platform {

namespace fs = std::filesystem;

namespace {

// Links followed along one path before it counts as a loop (the kernel's own limit).
constexpr int kMaxLinks = 40;

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

std::optional<std::string> ownershipProblem(const fs::path& path, const struct stat& st)
{
    if (st.st_uid != 0) {
        return path.string() + " is not owned by root";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return path.string() + " is writable by group or others";
    }
    return std::nullopt;
}

std::optional<std::string> chainProblem(const fs::path& path, bool directory, int& links)
{
    if (!path.is_absolute()) {
        return path.string() + " is not an absolute path";
    }
    fs::path at = path.root_path();
    std::vector<fs::path> parts(++path.begin(), path.end());
    for (std::size_t i = 0;; ++i) {
        const bool last = i == parts.size();
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            return errnoText(at.string(), errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) {
                return at.string() + ": too many symbolic links";
            }
            std::error_code error;
            fs::path target = fs::read_symlink(at, error);
            if (error) {
                return at.string() + ": " + error.message();
            }
            if (target.is_relative()) {
                target = at.parent_path() / target;
            }
            // Not normalised on paper: "link/.." is the folder above where the link leads, which
            // the walk finds as the kernel does, one real folder at a time.
            fs::path rest = target;
            for (std::size_t j = i; j < parts.size(); ++j) {
                rest /= parts[j];
            }
            return chainProblem(rest, directory, links);
        }
        // A folder above that root owns with the sticky bit (/tmp) lets each user remove or
        // rename only their own entries, so root's entry in it stays root's.
        const bool rootSticky = !last && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                                (st.st_mode & S_ISVTX) != 0;
        if (const auto problem = ownershipProblem(at, st); problem && !rootSticky) {
            return problem;
        }
        if (last) {
            if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
                return path.string() + (directory ? " is not a directory" : " is not a regular file");
            }
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode)) {
            return at.string() + " is not a directory";
        }
        const fs::path& part = parts[i];
        if (part == "." || part.empty()) {
            continue;
        }
        at = part == ".." ? at.parent_path() : at / part;
    }
}

}  // namespace

std::optional<std::string> rootOnlyProblem(const fs::path& path, bool follow, bool directory)
{
    struct stat st {};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        return errnoText(path.string(), errno);
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return path.string() + (directory ? " is not a directory" : " is not a regular file");
    }
    return ownershipProblem(path, st);
}

std::optional<std::string> rootOnlyPathProblem(const fs::path& path, bool directory)
{
    int links = 0;
    return chainProblem(path, directory, links);
}

}  // namespace tarnwell::platform
