/*
 * Ties three views of an issue together: its enum value, its raw name and its user message, plus
 * the step that turns a caught exception back into an issue. The first test walks the numeric
 * values and checks round trips and uniqueness, the second compares chosen rows with literal text.
 * The last two cover the refusing side: near-miss names give no issue, and exceptions of foreign
 * types collapse to `unexpected`.
 */
#include "model/DiskIssue.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace tarnwell {
namespace {

TEST(DiskIssue, EveryCaseHasItsOwnNameAndAFullSentenceMessage)
{
    std::set<std::string_view> names;
    std::set<std::string_view> messages;
    // The cast relies on the enumerators being numbered from 0 without gaps, so the walk runs from
    // 0 to 34. A case added without raising kDiskIssueCount would not be visited.
    for (int i = 0; i < kDiskIssueCount; ++i) {
        const auto issue = static_cast<DiskIssue>(i);
        SCOPED_TRACE(std::string(rawValue(issue)));
        EXPECT_EQ(diskIssueFromRaw(rawValue(issue)), issue);
        EXPECT_EQ(std::string(IssueError(issue).what()), message(issue));
        // ASSERT rather than EXPECT: back() on an empty view is undefined, so the test has to stop
        // here first.
        ASSERT_FALSE(message(issue).empty());
        EXPECT_EQ(message(issue).back(), '.');
        names.insert(rawValue(issue));
        messages.insert(message(issue));
    }
    // A set drops duplicates, so a size below 35 means two cases share a name.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kDiskIssueCount));
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kDiskIssueCount));
}

// The texts that are easiest to get wrong: mixed-case names, the en dash, and every message that
// names the system the program runs on.
TEST(DiskIssue, ExactNamesAndMessages)
{
    struct Row {
        DiskIssue issue;
        const char* raw;
        const char* message;
    };
    // The label text is split after the en dash because a hex escape takes in all hex digits that
    // follow; unsplit, \x93 would run on into the 11.
    const Row rows[] = {
        {DiskIssue::mbrTooLarge, "mbrTooLarge",
         "The drive exceeds the MBR sector limit. Select GPT."},
        {DiskIssue::fat32TooLarge, "fat32TooLarge",
         "Tarnwell supports FAT32 volumes up to 2 TiB. Select exFAT for larger volumes."},
        {DiskIssue::invalidDevice, "invalidDevice",
         "Linux could not confirm the identity or layout of this disk."},
        {DiskIssue::label, "label",
         "Use 1\xE2\x80\x93"
         "11 characters. Letters, digits, spaces, underscores, and hyphens are "
         "supported. Avoid leading or trailing spaces and a leading hyphen."},
        {DiskIssue::rawAccess, "rawAccess",
         "Linux blocked raw drive access. Close other programs that use this drive and try again, "
         "or select the recommended allocation unit for formatting."},
        {DiskIssue::authorization, "authorization",
         "Linux administrator authorization was canceled or denied."},
        {DiskIssue::unmount, "unmount",
         "Linux could not unmount the volume. Close files or apps using it and try again."},
        {DiskIssue::format, "format",
         "Linux could not finish writing the partition or file system. Inspect the drive before "
         "retrying."},
        {DiskIssue::scanAccess, "scanAccess", "Linux could not open this drive for raw reading."},
        {DiskIssue::unexpected, "unexpected",
         "Linux returned an unexpected disk error. Refresh the drive list and try again."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(rawValue(row.issue), row.raw);
        EXPECT_EQ(message(row.issue), row.message);
    }
}

TEST(DiskIssue, OnlyExactNamesAreIssues)
{
    for (const char* text :
         {"", "MbrTooLarge", "mbrtoolarge", "mbr_too_large", "label ", "Label"}) {
        EXPECT_EQ(diskIssueFromRaw(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(DiskIssue, CurrentIssueTurnsForeignErrorsIntoUnexpected)
{
    const auto issueOf = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            // Must stay inside the handler, since currentIssue inspects the exception being
            // handled.
            return currentIssue();
        }
        return DiskIssue::interrupted;  // nothing thrown: a value no branch below expects
    };
    EXPECT_EQ(issueOf([] { raise(DiskIssue::busy); }), DiskIssue::busy);
    EXPECT_EQ(issueOf([] { throw IssueError(DiskIssue::changed); }), DiskIssue::changed);
    EXPECT_EQ(issueOf([] { throw std::runtime_error("platform"); }), DiskIssue::unexpected);
    // An int does not derive from std::exception, so this needs a catch-all handler in
    // currentIssue.
    EXPECT_EQ(issueOf([] { throw 42; }), DiskIssue::unexpected);
    EXPECT_EQ(currentIssue(), DiskIssue::unexpected);  // outside any handler
}

}  // namespace
}  // namespace tarnwell
