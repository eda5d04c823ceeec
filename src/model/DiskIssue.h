#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

// The one failure type of the disk work. The raw value of each case is its own name (also its wire
// form); the message is the fixed text the user sees.
enum class DiskIssue {
    invalidDevice,
    changed,
    disconnected,
    protectedDisk,
    writeProtected,
    unsupportedVolume,
    notFat32,
    label,
    cluster,
    mbrTooLarge,
    fat32TooLarge,
    tooSmall,
    confirmation,
    authorization,
    authenticationAgent,
    busy,
    unmount,
    format,
    mount,
    mountChanged,
    verification,
    repair,
    rawAccess,
    scanAccess,
    scanIncomplete,
    checkIncomplete,
    imageTooLarge,
    imageRead,
    imageChecksum,
    imageVerification,
    writeIncomplete,
    writeStopped,
    imageOutput,
    interrupted,
    unexpected,
};

inline constexpr int kDiskIssueCount = 35;

std::string_view rawValue(DiskIssue issue);
std::optional<DiskIssue> diskIssueFromRaw(std::string_view raw);
// The user message ("errorDescription").
std::string_view message(DiskIssue issue);

// A DiskIssue raised as an error. Every other exception that reaches a reporting point is reported
// as `unexpected` (see issueOf).
class IssueError : public std::exception {
public:
    explicit IssueError(DiskIssue issue) : issue_(issue) {}
    DiskIssue issue() const noexcept { return issue_; }
    const char* what() const noexcept override;

private:
    DiskIssue issue_;
};

[[noreturn]] void raise(DiskIssue issue);

// The issue a caught exception stands for: its own issue for an IssueError, `unexpected` for
// anything else. Call only inside a catch block (it rethrows the current exception to inspect it).
DiskIssue currentIssue() noexcept;

}  // namespace tarnwell
