#include "coordination/ReportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <variant>

namespace tarnwell {

namespace {

// The folder and the last component of a path, as the kernel resolves them: "a/b" is "a" and
// "b", "b" is "." and "b". A path ending in "/" or naming "." or ".." names no file.
struct Split {
    std::string folder;
    std::string name;
};

std::optional<Split> split(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    Split parts;
    if (slash == std::string::npos) {
        parts = {".", path};
    } else {
        parts = {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
    }
    if (parts.name.empty() || parts.name == "." || parts.name == "..") {
        return std::nullopt;
    }
    return parts;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string errorText(int error)
{
    return std::strerror(error);
}

// Opens the folder the report goes into; everything after happens relative to this descriptor,
// so a folder renamed or replaced meanwhile cannot redirect the write.
std::variant<int, std::string> openFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        return fd;
    }
    const int error = errno;
    if (error == ENOENT) {
        return "the folder " + folder + " does not exist";
    }
    if (error == ENOTDIR) {
        return folder + " is not a folder";
    }
    return "cannot open the folder " + folder + ": " + errorText(error);
}

// What is at `name` in the folder, looked at without following a symbolic link.
std::optional<std::string> targetProblem(int folder, const std::string& name,
                                         const std::string& path)
{
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;  // a new file
        }
        return "cannot look at " + path + ": " + errorText(errno);
    }
    if (S_ISLNK(info.st_mode)) {
        return path + " is a symbolic link";
    }
    if (S_ISDIR(info.st_mode)) {
        return path + " is a folder";
    }
    if (!S_ISREG(info.st_mode)) {
        return path + " is not a regular file";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> reportDestinationProblem(const std::string& path)
{
    const std::optional<Split> parts = split(path);
    if (!parts) {
        return "\"" + path + "\" does not name a file";
    }
    auto opened = openFolder(parts->folder);
    if (const auto* why = std::get_if<std::string>(&opened)) {
        return *why;
    }
    const Descriptor folder(std::get<int>(opened));
    if (auto problem = targetProblem(folder.get(), parts->name, path)) {
        return problem;
    }
    // The report is written as a new file beside the target: the folder itself must take one.
    if (::faccessat(folder.get(), ".", W_OK | X_OK, 0) != 0) {
        return "the folder " + parts->folder + " is not writable: " + errorText(errno);
    }
    return std::nullopt;
}

std::optional<std::string> writeReportFile(const std::string& path, const std::string& text)
{
    const std::optional<Split> parts = split(path);
    if (!parts) {
        return "\"" + path + "\" does not name a file";
    }
    auto opened = openFolder(parts->folder);
    if (const auto* why = std::get_if<std::string>(&opened)) {
        return *why;
    }
    const Descriptor folder(std::get<int>(opened));
    if (auto problem = targetProblem(folder.get(), parts->name, path)) {
        return problem;
    }

    // A report holds device names and serial numbers: a new one is the user's alone, and one
    // that replaces an older file keeps that file's mode (a rename would otherwise widen a 0600
    // file to whatever the umask leaves).
    mode_t mode = 0600;
    if (struct stat old {}; ::fstatat(folder.get(), parts->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(old.st_mode)) {
        mode = old.st_mode & 07777;
    }

    // A hidden temporary name of our own; O_EXCL and O_NOFOLLOW make sure it is a new file and
    // never something that was waiting under that name.
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = "." + parts->name + "." + std::to_string(random() % 1000000000U) + ".tmp";
        fd = ::openat(folder.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return "cannot create a file in " + parts->folder + ": " + errorText(errno);
        }
    }
    if (fd < 0) {
        return "cannot create a file in " + parts->folder + ": " + errorText(EEXIST);
    }
    Descriptor file(fd);

    int error = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
    for (std::size_t written = 0; error == 0 && written < text.size();) {
        const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    if (::close(file.release()) != 0 && error == 0) {
        error = errno;
    }
    std::optional<std::string> failure;
    if (error != 0) {
        failure = "cannot write the report: " + errorText(error);
    } else if (auto problem = targetProblem(folder.get(), parts->name, path)) {
        // Something other than a regular file appeared at the target while the report was being
        // written. A rename would replace it (a link, not what it points to), but it is not ours
        // to replace.
        failure = std::move(problem);
    } else if (::renameat(folder.get(), temporary.c_str(), folder.get(), parts->name.c_str()) !=
               0) {
        failure = "cannot replace " + path + ": " + errorText(errno);
    }
    if (failure) {
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return failure;
    }
    // The rename is durable once the folder is.
    ::fsync(folder.get());
    return std::nullopt;
}

}  // namespace tarnwell
