/*
 * Starts a child through posix_spawn with its descriptors, signals and process group arranged
 * before its program runs, and waits for its end. spawn() prepares everything first and creates
 * the child in its last call, so an earlier failure throws with no child to clean up. The pid it
 * returns stays the caller's to collect with reap(); awaitExit() only waits, so it has to come
 * before reap().
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <utility>

extern char** environ;

namespace tarnwell::platform {

namespace {

// The posix_spawn family returns its error number instead of setting errno, so the result of a
// call goes straight in.
void check(int error, const char* what)
{
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), what);
    }
}

// Frees the actions when an exception leaves spawn() halfway. If init fails, the constructor
// throws and the destructor does not run, so only an initialised object is destroyed.
class FileActions {
public:
    FileActions()
    {
        check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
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
    SpawnAttributes() { check(posix_spawnattr_init(&attributes_), "posix_spawnattr_init"); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// NUL-terminated pointers into `texts`, which must outlive them.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        // Points into the string itself, so `texts` must not be resized or changed while the
        // pointers are in use.
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

// The source is left at -1, so just one object closes the descriptor.
Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1))
{
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    // Without this test, assigning an object to itself would close its descriptor and leave -1.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Descriptor::reset()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Pipe makePipe()
{
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a program started by another thread at that
    // moment cannot inherit an end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

pid_t spawn(const SpawnRequest& request)
{
    // The child carries these actions out in the order they are added.
    FileActions actions;
    if (request.standardInput >= 0) {
        check(posix_spawn_file_actions_adddup2(actions.get(), request.standardInput, STDIN_FILENO),
              "posix_spawn_file_actions_adddup2");
    } else {
        check(
            posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
            "posix_spawn_file_actions_addopen");
    }
    check(posix_spawn_file_actions_adddup2(actions.get(), request.standardOutput, STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2");
    // When absent, the child keeps this process's descriptor 2.
    if (request.standardError) {
        check(
            posix_spawn_file_actions_adddup2(actions.get(), *request.standardError, STDERR_FILENO),
            "posix_spawn_file_actions_adddup2");
    }
    // Must stay last: it closes everything from 3 up, including the descriptors the steps above
    // copy from.
    check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    SpawnAttributes attributes;
    sigset_t all;
    sigset_t blocked;
    sigfillset(&all);
    sigemptyset(&blocked);
    for (const int signal : request.blockedSignals) {
        sigaddset(&blocked, signal);
    }
    // An ignored signal would otherwise stay ignored across exec.
    check(posix_spawnattr_setsigdefault(attributes.get(), &all), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setsigmask(attributes.get(), &blocked), "posix_spawnattr_setsigmask");
    // An attribute takes effect only when its flag is set here.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    switch (request.grouping) {
        case Grouping::inherit:
            break;
        case Grouping::ownGroup:
            // Group 0 means a new group whose ID is the child's own pid.
            check(posix_spawnattr_setpgroup(attributes.get(), 0), "posix_spawnattr_setpgroup");
            flags |= POSIX_SPAWN_SETPGROUP;
            break;
        case Grouping::ownSession:
            // setsid() in the child between fork and exec (a glibc extension).
            flags |= POSIX_SPAWN_SETSID;
            break;
    }
    check(posix_spawnattr_setflags(attributes.get(), flags), "posix_spawnattr_setflags");

    // posix_spawn wants non-const char pointers and the request is const, so copies are made; they
    // must live until the call below.
    std::vector<std::string> argvTexts = request.argv;
    const std::vector<char*> argv = pointers(argvTexts);
    // An absent environment also gives an empty list here, but the call then passes `environ`; one
    // that is present and empty starts the child with no variables.
    std::vector<std::string> envTexts = request.environment.value_or(std::vector<std::string>{});
    const std::vector<char*> envp = pointers(envTexts);

    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the path is taken as given. glibc reports a failed exec
    // (missing file, no execute permission) as the return value.
    check(::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(),
                        request.environment ? envp.data() : environ),
          request.program.c_str());
    return pid;
}

std::optional<int> reap(pid_t pid)
{
    int status = 0;
    for (;;) {
        // A status of 0 is a normal exit with code 0, while absent means that waitpid failed, as
        // when the child was already collected.
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;
    }
}

bool awaitExit(pid_t pid)
{
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the child a zombie, so its pid cannot be reused and reap() can still
        // fetch the status.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace tarnwell::platform
