/*
 * Checks how the outcome of a failed tool run is turned into the issue shown to the user, without
 * running a tool or touching a disk. Each table row supplies a tool path, the two texts and an
 * exit status, and one parameterized test body passes them to toolFailureIssue. The rows cover
 * phrase matching, the precedence between rules and the fallback.
 */
#include <gtest/gtest.h>

#include <string>

#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {
namespace {

struct FailureCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only letters, digits or underscores.
    std::string name;
    // A view, not a copy: the path it points to must outlive the test run, as literals do.
    std::string_view tool;
    std::string diagnostic;
    std::string output;
    std::int32_t status;
    DiskIssue expected;
};

class ToolFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ToolFailure, PhraseTableInOrder)
{
    const FailureCase& c = GetParam();
    // The fallback passed here is `format`, so a row expecting `format` asserts that no phrase or
    // status matched.
    EXPECT_EQ(toolFailureIssue(c.tool, c.diagnostic, c.output, c.status, DiskIssue::format),
              c.expected);
}

const std::string_view diskutilTool = platform::kDiskutil;
const std::string_view msdos = platform::kNewfsMsdos;
const std::string_view exfat = platform::kNewfsExfat;

// Rows that satisfy two rules pin the order. "Operation not permitted (read-only medium?)" from
// msdos gives rawAccess because the permission phrases come first, and "read-only" with status 15
// gives writeProtected because phrases are searched before the status.
INSTANTIATE_TEST_SUITE_P(
    CheckedRun, ToolFailure,
    testing::Values(
        FailureCase{"PermissionWordsMeanNothingForDiskutil", diskutilTool,
                    "Error: permission denied", "", 1, DiskIssue::format},
        FailureCase{"OperationNotPermittedMeansNothingForDiskutil", diskutilTool, "",
                    "operation not permitted", 1, DiskIssue::format},
        FailureCase{"ReadOnlyFromDiskutil", diskutilTool, "Volume is read-only", "", 1,
                    DiskIssue::writeProtected},
        FailureCase{"CapitalsInStandardOutput", diskutilTool, "", "THE MEDIA IS READ-ONLY", 1,
                    DiskIssue::writeProtected},
        FailureCase{"WriteProtectSwitch", diskutilTool, "", "Card is Write-Protected", 1,
                    DiskIssue::writeProtected},
        FailureCase{"WritableMediaRequired", diskutilTool,
                    "Writable media is required for this operation", "", 1,
                    DiskIssue::writeProtected},
        FailureCase{"PermissionBeatsReadOnlyForNewfs", msdos,
                    "newfs_msdos: /dev/rdisk4s1: Operation not permitted (read-only medium?)", "",
                    1, DiskIssue::rawAccess},
        FailureCase{"PermissionDeniedInOutputForExfat", exfat, "", "PERMISSION DENIED", 1,
                    DiskIssue::rawAccess},
        FailureCase{"ReadOnlyForNewfs", exfat, "device is read-only", "", 1,
                    DiskIssue::writeProtected},
        FailureCase{"PhraseBeatsInterruption", diskutilTool, "read-only", "", 15,
                    DiskIssue::writeProtected},
        FailureCase{"Status2WithNoOutput", diskutilTool, "", "", 2, DiskIssue::interrupted},
        FailureCase{"Status15WithNoOutput", msdos, "", "", 15, DiskIssue::interrupted},
        FailureCase{"OtherStatusGivesCallersIssue", msdos, "unknown failure", "", 9,
                    DiskIssue::format},
        FailureCase{"InvalidBytesAroundThePhrase", diskutilTool, "",
                    std::string("\xff\xfe Read-Only \xc3"), 1, DiskIssue::writeProtected},
        FailureCase{"ToolNamedByAnotherPathIsNotAFormattingTool", "/usr/sbin/newfs_msdos",
                    "permission denied", "", 1, DiskIssue::format}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwell::DiskWorker
