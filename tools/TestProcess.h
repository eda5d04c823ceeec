/*
 * Starts a program with three pipes on its standard descriptors, writes the given input, collects
 * both output streams until the child is done, and returns them with the exit status or signal in
 * a Finished. The input pipe is closed after the write, so that the child reads end of file. A
 * pipe or spawn failure throws std::runtime_error, while a program that starts and then fails is
 * reported through the result.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/ChildEnd.h"

// Test support: runs a program with arguments and the environment PATH and LC_ALL=C (as the
// program runs its tools) plus any `extraEnvironment` entries ("NAME=value"), collecting its
// output and how it ended.
namespace tarnwell::simtool::test {

struct Finished {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or -1 when killed
    int signal = 0;   // the signal that ended it
};

inline Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = {},
                           const std::vector<std::string>& extraEnvironment = {})
{
    int out[2];
    int err[2];
    int in[2];
    // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies at 0, 1 and 2
    // do not carry the flag. A child holding in[1] itself would never see its input end.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(in, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> text{program};
    text.insert(text.end(), args.begin(), args.end());
    // The pointers go into the strings of text, which must not change from here until the spawn.
    std::vector<char*> argv;
    for (std::string& a : text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    std::string locale = "LC_ALL=C";
    std::vector<std::string> environment = extraEnvironment;
    std::vector<char*> envp{path.data(), locale.data()};
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child has its own copies now. While the parent kept out[1] or err[1] open, reading the
    // other ends would never reach end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ::close(in[1]);
        throw std::runtime_error("cannot start " + program);
    }
    if (!input.empty()) {
        (void)!::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    Finished done;
    const test_support::ChildEnd ended = test_support::collectAndWait(
        pid, {out[0], err[0]}, [&](std::size_t index, std::string_view chunk) {
            (index == 0 ? done.out : done.err).append(chunk);
            return true;
        });
    // ended.status is an exit status or a signal number depending on ended.exited; the field not
    // set keeps its default.
    if (ended.exited) {
        done.status = ended.status;
    } else {
        done.signal = ended.status;
    }
    return done;
}

}  // namespace tarnwell::simtool::test
