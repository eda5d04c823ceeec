#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Runs one external tool to completion and hands back everything it produced. The only way the
// program starts a tool other than the privileged worker itself. Qt-free.
namespace tarnwell::ProcessRunner {

struct Output {
    std::string data;         // standard output bytes, unchanged
    std::string diagnostic;   // error output as UTF-8, invalid sequences replaced by U+FFFD
    std::int32_t status = 0;  // exit code, or the signal number when a signal ended the tool
};

// Runs the executable at `tool` (no search) with `arguments` (the tool's own name is not part of
// them), exactly PATH=/usr/bin:/bin:/usr/sbin:/sbin and LC_ALL=C in its environment, standard
// input from /dev/null, and both output pipes drained at the same time. Throws std::system_error
// when the tool cannot be started; a tool that starts and fails returns normally.
//
// With a `timeLimit` (read-only runs only: a writing tool is never cut short), the tool runs in a
// process group of its own and the whole group is killed once the limit has passed without the
// tool ending; the run then throws TimedOut.
Output run(const std::string& tool, const std::vector<std::string>& arguments,
           std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

// A read-only tool run that did not end within its time limit and was killed.
class TimedOut : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(const std::string& bytes);

}  // namespace tarnwell::ProcessRunner
