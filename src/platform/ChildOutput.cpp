#include "platform/ChildOutput.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <span>
#include <system_error>

#include "platform/Spawn.h"

namespace tarnwell::platform {

std::optional<ChildExit> runReadingOutput(
    const std::string& program, const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& environment, const OutputChunk& onOutput,
    Grouping grouping, int standardInput, int standardError, bool interruptible)
{
    Pipe output;
    pid_t pid = -1;
    try {
        output = makePipe();
        // The worker starts with the keyboard's interrupt and a plain termination blocked: a
        // Ctrl-C meant for the program that started it, sent to its whole process group, must
        // never stop an erase half-way. It still ends when killed outright. An elevation program
        // that may prompt on the terminal is left interruptible, so that Ctrl-C at its prompt
        // ends it; the worker it becomes blocks both itself before anything else.
        SpawnRequest request;
        request.program = program;
        request.argv = argv;
        request.environment = environment;
        request.standardOutput = output.write.get();
        request.standardInput = standardInput;
        if (standardError >= 0) {
            request.standardError = standardError;
        }
        if (!interruptible) {
            request.blockedSignals = {SIGINT, SIGTERM};
        }
        request.grouping = grouping;
        pid = spawn(request);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Only the child may hold the write end, so that the end of its output is seen.
    output.write.reset();

    ChildExit exit;
    std::exception_ptr failure;
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(output.read.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (n == 0) {
            break;
        }
        exit.printed = true;
        if (onOutput && !failure) {
            try {
                onOutput(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            } catch (...) {
                failure = std::current_exception();
            }
        }
    }
    output.read.reset();
    exit.waitStatus = reap(pid);
    if (failure) {
        std::rethrow_exception(failure);
    }
    return exit;
}

}  // namespace tarnwell::platform
