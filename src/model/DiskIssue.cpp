/*
 * Keeps the name and user message of each disk issue in one constant table and answers lookups
 * from it. Going from an issue to its texts is an index by enum value, which holds because the
 * table's order is checked at compile time; going from a name back to an issue is a search. The
 * rest carries issues through exceptions: raise throws one as an IssueError, and currentIssue,
 * called while an exception is being handled, turns it back into an issue. Nothing here changes at
 * run time.
 */
#include "model/DiskIssue.h"

#include <array>
#include <cstddef>

#include "model/System.h"

namespace tarnwell {
namespace {

// Both views point at string literals, which live as long as the program, so callers may keep what
// they are given. A message must stay a whole literal, not a cut-down view, because what() hands
// out its bare pointer. A raw name is also the key diskIssueFromRaw searches by: changing one
// makes text that carries the old name unknown.
struct IssueText {
    DiskIssue issue;
    std::string_view raw;
    std::string_view message;
};

// What the system that refused raw access asks of the user differs by system: a privacy setting
// on one, a program that holds the device open on the other.
#if defined(__APPLE__)
constexpr std::string_view kRawAccessMessage = TARNWELL_SYSTEM_NAME
    " blocked raw drive access. Allow Tarnwell in Privacy & Security \u2192 "
    "Full Disk Access and reopen the app, or select the recommended "
    "allocation unit for formatting.";
#else
// The system name has to be a string literal macro: neighbouring literals are joined at compile
// time into one NUL-terminated constant.
constexpr std::string_view kRawAccessMessage = TARNWELL_SYSTEM_NAME
    " blocked raw drive access. Close other programs that use this drive and "
    "try again, or select the recommended allocation unit for formatting.";
#endif

// The one table of issue names and user messages. Messages are fixed texts: nothing is filled in
// from the situation. Note the en dash in "1–11". Messages that name the operating system name the
// one this build runs on.
constexpr std::array<IssueText, kDiskIssueCount> kIssues{{
    {DiskIssue::invalidDevice, "invalidDevice",
     TARNWELL_SYSTEM_NAME " could not confirm the identity or layout of this disk."},
    {DiskIssue::changed, "changed",
     "The selected disk or its partitions changed. Refresh and review the target again."},
    {DiskIssue::disconnected, "disconnected",
     "The selected disk disconnected. Reconnect it and inspect its current layout."},
    {DiskIssue::protectedDisk, "protectedDisk",
     "This drive contains system, boot, or recovery storage and is protected."},
    {DiskIssue::writeProtected, "writeProtected",
     "The device reports write protection. Check its lock switch or enclosure."},
    {DiskIssue::unsupportedVolume, "unsupportedVolume",
     "This operation requires a supported data partition."},
    {DiskIssue::notFat32, "notFat32",
     "Tarnwell repairs FAT32 volumes only, and this volume is not FAT32."},
    {DiskIssue::label, "label",
     "Use 1\u201311 characters. Letters, digits, spaces, underscores, and hyphens are supported. "
     "Avoid leading or trailing spaces and a leading hyphen."},
    {DiskIssue::cluster, "cluster",
     "This allocation unit size is outside the supported range for the selected device and file "
     "system."},
    {DiskIssue::mbrTooLarge, "mbrTooLarge", "The drive exceeds the MBR sector limit. Select GPT."},
    {DiskIssue::fat32TooLarge, "fat32TooLarge",
     "Tarnwell supports FAT32 volumes up to 2 TiB. Select exFAT for larger volumes."},
    {DiskIssue::tooSmall, "tooSmall",
     "The drive or volume is too small for the selected file system."},
    {DiskIssue::confirmation, "confirmation",
     "Review every affected volume and type the full erase confirmation."},
    {DiskIssue::authorization, "authorization",
     TARNWELL_SYSTEM_NAME " administrator authorization was canceled or denied."},
    {DiskIssue::authenticationAgent, "authenticationAgent",
     "No authentication agent is running, so nobody could be asked for the administrator "
     "password and nothing was started. Start your desktop's polkit authentication agent and "
     "try again, or run tarnwell-cli in a terminal, where pkexec asks for the password itself."},
    {DiskIssue::busy, "busy", "Another disk operation is running. Wait for it to finish."},
    {DiskIssue::unmount, "unmount",
     TARNWELL_SYSTEM_NAME
     " could not unmount the volume. Close files or apps using it and try again."},
    {DiskIssue::format, "format",
     TARNWELL_SYSTEM_NAME
     " could not finish writing the partition or file system. Inspect the drive before "
     "retrying."},
    {DiskIssue::mount, "mount",
     "The write finished, but the volume did not mount. Inspect the drive before retrying."},
    {DiskIssue::mountChanged, "mountChanged",
     "The write finished, but the drive was disconnected or replaced before its new volume could "
     "be mounted safely. Reconnect the drive and inspect it."},
    {DiskIssue::verification, "verification",
     "The mounted volume or partition layout did not match the requested settings."},
    {DiskIssue::repair, "repair",
     "The FAT32 repair could not complete. Inspect the volume before retrying."},
    {DiskIssue::rawAccess, "rawAccess", kRawAccessMessage},
    {DiskIssue::scanAccess, "scanAccess",
     TARNWELL_SYSTEM_NAME " could not open this drive for raw reading."},
    {DiskIssue::scanIncomplete, "scanIncomplete",
     "The read scan stopped before it reached the end of the drive."},
    {DiskIssue::checkIncomplete, "checkIncomplete",
     "The capacity check could not write or read the drive. The drive is partly erased: "
     "inspect it before retrying."},
    {DiskIssue::imageTooLarge, "imageTooLarge",
     "The image is larger than the drive. Choose a larger drive or another image."},
    {DiskIssue::imageRead, "imageRead",
     "The image could not be read to its end. The drive is partly written: write the image "
     "again or reset the drive."},
    {DiskIssue::imageChecksum, "imageChecksum",
     "The image does not match its SHA-256 checksum or its block map. Download it again; the "
     "drive must be written again or reset."},
    {DiskIssue::imageVerification, "imageVerification",
     "The drive did not read back what was written to it. Write the image again, or use another "
     "drive: this one may be failing."},
    {DiskIssue::writeIncomplete, "writeIncomplete",
     "The image could not be written to the drive. The drive is partly written: write the image "
     "again or reset the drive."},
    {DiskIssue::writeStopped, "writeStopped",
     "The write was stopped. The drive is partly written: write the image again or reset the "
     "drive."},
    {DiskIssue::imageOutput, "imageOutput",
     "The image file could not be written. Check the free space of its folder and try again."},
    {DiskIssue::interrupted, "interrupted",
     "The operation ended before it returned a result. Inspect the drive before retrying."},
    {DiskIssue::unexpected, "unexpected",
     TARNWELL_SYSTEM_NAME
     " returned an unexpected disk error. Refresh the drive list and try again."},
}};

// Row i must describe case i, so that indexing by the enum value is the lookup.
constexpr bool tableInDeclarationOrder()
{
    // Catches swapped and repeated rows, and a forgotten one too: the array's size is fixed, so
    // too few rows leave a zero-filled element at the end, whose issue value 0 does not equal its
    // index. Too many rows do not compile in the first place.
    for (std::size_t i = 0; i < kIssues.size(); ++i) {
        if (static_cast<std::size_t>(kIssues[i].issue) != i) {
            return false;
        }
    }
    // Ties the count to the enumeration, with `unexpected` as its last case. A new case placed
    // before it needs both a raised kDiskIssueCount and a row at the same position. The fallback
    // in what() relies on this as well, since it takes the last row to be `unexpected`.
    return static_cast<int>(DiskIssue::unexpected) + 1 == kDiskIssueCount;
}
static_assert(tableInDeclarationOrder(), "the issue table must list every case in order");

// A value outside the enumeration makes at() throw std::out_of_range instead of reading past the
// table. rawValue and message pass that exception on to their callers.
const IssueText& row(DiskIssue issue)
{
    return kIssues.at(static_cast<std::size_t>(issue));
}

}  // namespace

std::string_view rawValue(DiskIssue issue)
{
    return row(issue).raw;
}

// The match is exact, including case, and unknown or empty text gives nullopt, leaving the choice
// of a fallback to the caller. The first match wins and the compile-time check does not compare
// names, so a new row needs a raw name no other row has.
std::optional<DiskIssue> diskIssueFromRaw(std::string_view raw)
{
    for (const auto& entry : kIssues) {
        if (entry.raw == raw) {
            return entry.issue;
        }
    }
    return std::nullopt;
}

std::string_view message(DiskIssue issue)
{
    return row(issue).message;
}

// Does its own bounds check instead of calling row(), whose exception would end the program when
// it left a noexcept function.
const char* IssueError::what() const noexcept
{
    // The messages are string literals, so the view's data is NUL-terminated. A value outside the
    // enumeration (only reachable through a cast) falls back to the `unexpected` text.
    const auto index = static_cast<std::size_t>(issue_);
    // A negative value becomes a very large index in the cast above, so this one comparison covers
    // both ends.
    return index < kIssues.size() ? kIssues[index].message.data() : kIssues.back().message.data();
}

// Control does not come back to the caller; it goes to the nearest matching handler, where
// currentIssue can recover the issue.
void raise(DiskIssue issue)
{
    throw IssueError(issue);
}

// Meant for use inside a handler, typically catch (...), so that one place can map whatever was
// thrown to an issue.
DiskIssue currentIssue() noexcept
{
    // A bare `throw` with no exception being handled calls std::terminate, so this check has to
    // come first.
    if (!std::current_exception()) {
        return DiskIssue::unexpected;
    }
    // Rethrowing is how the type of the current exception is found out. The two handlers below
    // take everything between them, so nothing escapes this noexcept function, and the caller's
    // own handler still has its exception afterwards.
    try {
        throw;
    } catch (const IssueError& error) {
        return error.issue();
    } catch (...) {
        // Other exceptions, such as std::bad_alloc or the out_of_range from row(), lose their
        // details here and are reported as `unexpected`.
        return DiskIssue::unexpected;
    }
}

}  // namespace tarnwell
