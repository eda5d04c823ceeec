#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

// Test support: the second half of launching a child process and waiting for it, shared by the
// tests that start programs (each starts its child its own way).
namespace tarnwell::test_support {

struct ChildEnd {
    bool exited = false;    // ended by exit rather than by a signal
    int status = -1;        // exit status, or the signal that ended it
    bool timedOut = false;  // killed at the deadline
    bool stopped = false;   // killed because the reader asked for it
};

// Reads the child's pipes (read ends, closed here) until every one reaches its end, giving each
// chunk to `onData` with the pipe's index. When `onData` returns false, or `timeout` passes with
// nothing to read, the child is killed (SIGKILL) and nothing more is read. Then reaps the child.
inline ChildEnd collectAndWait(pid_t pid, std::vector<int> pipes,
                               const std::function<bool(std::size_t, std::string_view)>& onData,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt)
{
    ChildEnd end;
    std::vector<pollfd> fds;
    for (const int fd : pipes) {
        fds.push_back({fd, POLLIN, 0});
    }
    const auto deadline =
        std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    std::size_t open = fds.size();
    char buffer[65536];
    while (open > 0 && !end.stopped) {
        int wait = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() <= 0 ? 0 : static_cast<int>(left.count());
        }
        const int ready = wait == 0 ? 0 : ::poll(fds.data(), fds.size(), wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            end.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < fds.size() && !end.stopped; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                if (onData && !onData(i, std::string_view(buffer, static_cast<std::size_t>(n)))) {
                    ::kill(pid, SIGKILL);
                    end.stopped = true;
                }
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end.exited = WIFEXITED(status);
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    return end;
}

}  // namespace tarnwell::test_support
