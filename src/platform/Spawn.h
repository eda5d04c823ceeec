#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// The one way this program starts a child process: the tool runs of the process runner and the
// launch of the privileged worker both go through here. Qt-free.
namespace tarnwell::platform {

// Owns one descriptor; closes it when destroyed or reset.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

// A new pipe with both ends close-on-exec, so that a pipe made for one child never reaches another
// started at the same time by another thread; the child gets its own copy through dup2. Throws
// std::system_error.
Pipe makePipe();

// Where the child stands among the processes that a signal for a group or session reaches.
enum class Grouping {
    inherit,     // this process's group and session
    ownGroup,    // a process group of its own (the child's ID), in this session
    ownSession,  // a session of its own, without a controlling terminal
};

// What the child gets.
struct SpawnRequest {
    std::string program;            // started as given, never searched for
    std::vector<std::string> argv;  // argv[0] included
    // Absent: this process's own environment.
    std::optional<std::vector<std::string>> environment;
    int standardOutput = -1;           // descriptor to become the child's 1
    std::optional<int> standardError;  // descriptor to become its 2; absent: inherited
    // Signals the child starts with blocked; every other one is unblocked.
    std::vector<int> blockedSignals;
    Grouping grouping = Grouping::inherit;
    // Descriptor to become its 0; -1: /dev/null. Only the worker's stop line is ever passed here:
    // the tools every run starts read nothing.
    int standardInput = -1;
};

// Starts the child with standard input from `standardInput` or /dev/null, every descriptor above 2
// closed (a library or another thread may have opened one without close-on-exec, and a privileged
// child must never hold the window's descriptors), every signal at its default disposition and
// only `blockedSignals` blocked (whatever this process ignores or masks). Returns its process ID;
// throws std::system_error when it cannot be started, including a failed exec.
pid_t spawn(const SpawnRequest& request);

// Waits for the child to end, retrying interrupted waits; the status as waitpid reports it, or
// absent when it cannot be collected.
std::optional<int> reap(pid_t pid);

// Waits for the child to end without collecting it, retrying interrupted waits; false when it
// cannot be waited for. Until reap, its process ID (and its group's, when it leads one) cannot be
// given to another process, so a signal sent to it meanwhile reaches no stranger.
bool awaitExit(pid_t pid);

}  // namespace tarnwell::platform
