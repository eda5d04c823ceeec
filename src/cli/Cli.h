#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "model/Presentation.h"

// The command-line front end: lists and inspects drives and runs one operation through the same
// coordinator, plan rules and privileged worker as the window.
namespace tarnwell::cli {

enum class Command { list, inspect, scan, format, reset, repair, check, eject, writeImage, saveImage };

// Exit statuses.
inline constexpr int kResult = 0;
inline constexpr int kIssue = 1;
inline constexpr int kUsage = 2;
// Interrupted: before anything was started, or a read scan stopped with a partial result.
inline constexpr int kCancelled = 130;

// One parsed command line.
struct Request {
    Command command = Command::list;
    std::string device;  // diskN or diskNsM
    bool json = false;
    std::optional<std::string> reportPath;
    PlanChoices choices;
    bool yes = false;
    std::optional<std::string> confirm;
    // write-image: the image file and whether to skip reading it back; save-image: the file to
    // make and its compression ("none", "zst", "xz", "gz"; empty: by the file's name).
    std::string imagePath;
    bool noVerify = false;
    std::string compress;
};

// Parses the arguments. Help and the version go to `out` (status 0); a usage error goes to `err`
// (status 2). Either way the status is returned instead of a request.
std::variant<Request, int> parseArguments(int argc, const char* const* argv, std::ostream& out,
                                          std::ostream& err);

// The whole program; returns the exit status.
int main(int argc, char** argv);

}  // namespace tarnwell::cli
