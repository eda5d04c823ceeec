#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "catalog/DiskCatalog.h"
#include "platform/Platform.h"
#include "platform/VerifiedIDs.h"
#include "process/ProcessRunner.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {

namespace {

// Phrases the tools print (in the C locale) when they fail for a reason the user can act on,
// tried in this order. The permission phrases count only for the formatting tools: those open the
// raw partition themselves, so a refusal there means the system blocked raw access; the disk
// utility prints the same words for unrelated reasons.
struct FailurePhrases {
    bool formattingToolsOnly;
    std::array<std::string_view, 3> phrases;
    DiskIssue issue;
};

constexpr std::array kFailurePhrases{
    FailurePhrases{
        true, {"operation not permitted", "permission denied", ""}, DiskIssue::rawAccess},
    FailurePhrases{false,
                   {"read-only", "write-protect", "writable media is required"},
                   DiskIssue::writeProtected},
};

constexpr std::string_view kFormattingToolPrefix = "/sbin/newfs";

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

DiskIssue toolFailureIssue(std::string_view tool, std::string_view diagnostic,
                           std::string_view output, std::int32_t status, DiskIssue fallback)
{
    std::string text;
    text.reserve(diagnostic.size() + output.size());
    text.append(diagnostic);
    text.append(ProcessRunner::decodeUtf8Lossy(std::string(output)));
    for (char& c : text) {
        c = lowerAscii(c);
    }

    const bool formattingTool = tool.starts_with(kFormattingToolPrefix);
    for (const auto& rule : kFailurePhrases) {
        if (rule.formattingToolsOnly && !formattingTool) {
            continue;
        }
        for (std::string_view phrase : rule.phrases) {
            if (!phrase.empty() && text.find(phrase) != std::string::npos) {
                return rule.issue;
            }
        }
    }
    // A tool ended by an interrupt or a termination request (or exiting with those codes).
    if (status == 2 || status == 15) {
        return DiskIssue::interrupted;
    }
    return fallback;
}

std::string checkedRun(const std::string& tool, const std::vector<std::string>& arguments,
                       const DiskIdentity& disk, const std::optional<VolumeIdentity>& volume,
                       DiskIssue failure)
{
    requireRoleAllows(tool, arguments);
    DiskCatalog::assertIdentity(disk, volume);
    const platform::Platform& system = platform::current();
    ProcessRunner::Output output;
    {
        // The IDs just proved stay on record while the tool runs: a device re-created between
        // this check and the tool's first write carries a new ID, and the tool refuses it.
        std::vector<verified::Device> devices{{disk.bsd, disk.registryID}};
        if (volume) {
            devices.push_back({volume->bsd, volume->registryID});
        }
        const verified::Scoped record(system.verifiedIDsDirectory(), ::getpid(), devices);
        output = ProcessRunner::run(system.toolPath(tool), arguments);
    }
    // Whatever the tool reported, a disk that vanished or was replaced under it is the outcome.
    DiskCatalog::assertIdentity(disk, std::nullopt);
    if (output.status == 0) {
        return output.data;
    }
    raise(toolFailureIssue(tool, output.diagnostic, output.data, output.status, failure));
}

std::string diskutil(const std::vector<std::string>& arguments, const DiskIdentity& disk,
                     const std::optional<VolumeIdentity>& volume, DiskIssue failure)
{
    return checkedRun(std::string(platform::kDiskutil), arguments, disk, volume, failure);
}

void verifyRawAccess(const DiskIdentity& disk)
{
    DiskCatalog::assertIdentity(disk, std::nullopt);
    platform::RawOpen opened = platform::current().openRaw("/dev/r" + disk.bsd);
    if (opened.device) {
        return;  // closed here, when `opened` goes out of scope
    }
    // A disk that vanished or was replaced is reported as such, not as an access problem.
    DiskCatalog::assertIdentity(disk, std::nullopt);
    if (opened.error == EPERM || opened.error == EACCES) {
        raise(DiskIssue::rawAccess);
    }
    raise(DiskIssue::scanAccess);
}

}  // namespace tarnwell::DiskWorker
