#include "process/ProcessRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnwell::ProcessRunner {

namespace {

[[noreturn]] void throwErrno(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Owns one descriptor; closes it when destroyed.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }

    int get() const { return fd_; }
    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

// Both ends are close-on-exec, so a pipe made for one run never reaches a tool started at the same
// time by another thread; the child gets its own copies through dup2.
Pipe makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throwErrno(errno, "pipe2");
    }
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// Reads until end of file. Throws std::system_error on a read error other than an interruption.
std::string readAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            throwErrno(errno, "read");
        }
    }
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throwErrno(errno, "waitpid");
        }
    }
    return status;
}

class FileActions {
public:
    FileActions()
    {
        if (const int error = posix_spawn_file_actions_init(&actions_)) {
            throwErrno(error, "posix_spawn_file_actions_init");
        }
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes()
    {
        if (const int error = posix_spawnattr_init(&attributes_)) {
            throwErrno(error, "posix_spawnattr_init");
        }
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

void check(int error, const char* what)
{
    if (error != 0) {
        throwErrno(error, what);
    }
}

}  // namespace

Output run(const std::string& tool, const std::vector<std::string>& arguments)
{
    Pipe out = makePipe();
    Pipe err = makePipe();

    FileActions actions;
    check(posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
    // Descriptors a library or another thread opened without close-on-exec must not reach the
    // tool either.
    check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    // The worker ignores SIGPIPE and signal masks are inherited across exec: give the tool the
    // default disposition of every signal and an empty mask, as it would get from a shell.
    SpawnAttributes attributes;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(attributes.get(), &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(attributes.get(), &none), "posix_spawnattr_setsigmask");
    check(
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "posix_spawnattr_setflags");

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char locale[] = "LC_ALL=C";
    char* environment[] = {path, locale, nullptr};

    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the path is taken as given, never searched. glibc reports a
    // failed exec (missing file, no execute permission) as the return value.
    if (const int error = ::posix_spawn(&pid, tool.c_str(), actions.get(), attributes.get(),
                                        argv.data(), environment)) {
        throwErrno(error, tool.c_str());
    }
    // Only the child may hold the write ends now, so end of file means the tool closed them.
    out.write.close();
    err.write.close();

    std::string diagnostic;
    std::exception_ptr readerFailure;
    std::thread reader;
    try {
        reader = std::thread([&diagnostic, &readerFailure, fd = err.read.get()] {
            try {
                diagnostic = readAll(fd);
            } catch (...) {
                readerFailure = std::current_exception();
            }
        });
    } catch (...) {
        // No reader: stop reading so the tool sees a broken pipe instead of blocking, then reap it.
        out.read.close();
        err.read.close();
        waitFor(pid);
        throw;
    }

    std::string data;
    std::exception_ptr failure;
    try {
        data = readAll(out.read.get());
    } catch (...) {
        failure = std::current_exception();
        out.read.close();
    }
    int status = 0;
    try {
        status = waitFor(pid);
    } catch (...) {
        if (!failure) {
            failure = std::current_exception();
        }
    }
    reader.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (readerFailure) {
        std::rethrow_exception(readerFailure);
    }

    Output output;
    output.data = std::move(data);
    output.diagnostic = decodeUtf8Lossy(diagnostic);
    if (WIFEXITED(status)) {
        output.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        output.status = WTERMSIG(status);
    }
    return output;
}

std::string decodeUtf8Lossy(const std::string& bytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte; the narrow ranges
        // exclude overlong forms, surrogates and values above U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        }
        if (length == 0) {
            text.append(kReplacement);
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one becomes one U+FFFD and decoding
        // resumes at the byte that broke it.
        std::size_t j = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            if (j >= size) {
                complete = false;
                break;
            }
            const auto next = static_cast<unsigned char>(bytes[j]);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                complete = false;
                break;
            }
        }
        if (complete) {
            text.append(bytes, i, length);
        } else {
            text.append(kReplacement);
        }
        i = j;
    }
    return text;
}

}  // namespace tarnwell::ProcessRunner
