/*
 * Turns drive, volume and plan records into plans and display text, keeping no state between
 * calls. The user's choices pass through chosenVolume into makePlan, and formIssue runs that same
 * plan through validation to learn what blocks the form. The text functions build on each other:
 * unallocatedText words the result of unallocatedBytes, and timeLeftText and stillRunningText
 * share secondsText. Missing data comes back as an absent optional, an empty string or a fallback
 * phrase. The typed-confirmation check sorts a wrong text into one of several messages.
 */
#include "model/Presentation.h"

#include "model/CapacityFindings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

namespace tarnwell {

namespace {

// driveSummary has its own, wider separator. As a string_view this works with += directly, but is
// wrapped in std::string wherever + joins it.
constexpr std::string_view kDot = " \u00B7 ";

}  // namespace

// The result points into drive.volumes, so it is valid only while that drive lives and its volume
// list is unchanged.
const Volume* chosenVolume(const Drive& drive, const PlanChoices& choices)
{
    if (!choices.volumeID) {
        return nullptr;
    }
    for (const Volume& volume : drive.volumes) {
        // A matching name is not enough: an EFI partition picked by its id gives null, just like
        // an unknown id.
        if (volume.id == *choices.volumeID && volume.isDataPartition()) {
            return &volume;
        }
    }
    return nullptr;
}

// Copies and filters the choices but does not judge them. A volume that cannot be found simply
// leaves plan.volume absent, which is why formIssue looks for it separately.
DiskPlan makePlan(const Drive& drive, const PlanChoices& choices, const std::string& confirmation)
{
    DiskPlan plan;
    plan.action = choices.action;
    plan.disk = drive.identity;
    // Only these two actions work on one volume; a volumeID left over from an earlier choice is
    // ignored for the others.
    if (choices.action == DiskAction::format || choices.action == DiskAction::repair) {
        if (const Volume* volume = chosenVolume(drive, choices)) {
            plan.volume = volume->target();
        }
    }
    plan.fileSystem = choices.fileSystem;
    plan.scheme = choices.scheme;
    plan.label = choices.label;
    // Zero leaves plan.cluster absent, which settingsLine prints as the automatic unit.
    if (choices.customCluster != 0) {
        plan.cluster = choices.customCluster;
    }
    plan.confirmation = confirmation;
    // Masked by action, as autoFileSystem is below, so that an option left set in the form does
    // not leak into another action. settingsLine would otherwise print "Automatic file system" for
    // a format with a fixed one.
    plan.full = choices.action == DiskAction::check && choices.fullCheck;
    if (movesImage(choices.action)) {
        plan.image = choices.image;
    }
    plan.autoFileSystem = choices.action == DiskAction::check && choices.autoFileSystem;
    for (const Volume& volume : drive.volumes) {
        plan.affectedDevices.push_back(volume.snapshot());
    }
    // Makes the list independent of the order in which the drive lists its volumes. The order is
    // that of text, not numbers: "disk4s10" comes before "disk4s2".
    std::sort(plan.affectedDevices.begin(), plan.affectedDevices.end(),
              [](const VolumeSnapshot& a, const VolumeSnapshot& b) { return a.id < b.id; });
    return plan;
}

std::optional<DiskIssue> formIssue(const Drive& drive, const PlanChoices& choices)
{
    // Checked before validation, so a missing volume is the issue reported even when the drive or
    // label has a problem too.
    if ((choices.action == DiskAction::format || choices.action == DiskAction::repair) &&
        chosenVolume(drive, choices) == nullptr) {
        return DiskIssue::unsupportedVolume;
    }
    try {
        makePlan(drive, choices, drive.confirmation()).validate(drive);
    } catch (...) {
        // validate reports by throwing. currentIssue takes no argument and works from the
        // exception being handled, so it has to be called inside this handler.
        return currentIssue();
    }
    return std::nullopt;
}

std::int64_t dataBytes(const Drive& drive, const PlanChoices& choices)
{
    // A check is sized like a reset, from the whole disk. With 4'000'000'000 bytes and a GPT
    // reserve of 220'200'960 this gives 3'779'799'040.
    if (choices.action == DiskAction::reset || choices.action == DiskAction::check) {
        return drive.identity.bytes - reserveBytes(choices.scheme, drive.gptReserveBytes);
    }
    const Volume* volume = chosenVolume(drive, choices);
    return volume != nullptr ? volume->bytes : 0;
}

std::string clusterLabel(std::int64_t bytes)
{
    // The branch keeps 512 from being shown as "0 KiB". The shift drops the remainder, so 1536
    // becomes "1 KiB".
    if (bytes > 1023) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string contentTitle(const std::string& content)
{
    struct Title {
        std::string_view content;
        std::string_view title;
    };
    // Matching is exact, letter case included. A type that can arrive by name or by GUID has a row
    // for each with the same title. The array size must grow with the rows, or the table does not
    // compile.
    static constexpr std::array<Title, 24> kTitles{{
        {"Windows_FAT_32", "FAT32 partition"},
        {"DOS_FAT_32", "FAT32 partition"},
        {"DOS_FAT_16", "FAT16 partition"},
        {"Windows_FAT_16", "FAT16 partition"},
        {"DOS_FAT_12", "FAT12 partition"},
        // MBR type 0x07 marks exFAT and NTFS alike.
        {"Windows_NTFS", "NTFS or exFAT partition"},
        {"Windows_ExFAT", "exFAT partition"},
        {"Microsoft Basic Data", "Basic data partition"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
        {"Microsoft Reserved", "Microsoft reserved partition"},
        {"Windows Recovery", "Windows recovery partition"},
        {"EFI", "EFI system partition"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition"},
        {"BIOS_Boot", "BIOS boot partition"},
        {"DOS_Extended", "Extended partition"},
        {"Linux", "Linux filesystem partition"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem partition"},
        {"Linux_Swap", "Linux swap partition"},
        {"Linux_LVM", "Linux LVM partition"},
        {"Linux_RAID", "Linux RAID partition"},
        {"Apple_HFS", "HFS+ partition"},
        {"Apple_APFS", "APFS container"},
        {"Apple_Boot", "Apple boot partition"},
        {"Apple_partition_map", "Apple partition map"},
    }};
    for (const Title& t : kTitles) {
        if (content == t.content) {
            return std::string(t.title);
        }
    }
    // An MBR type byte that has no name: "0x27".
    if (content.size() == 4 && content.starts_with("0x") &&
        std::isxdigit(static_cast<unsigned char>(content[2])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(content[3])) != 0) {
        // The length test comes first so that indexes 2 and 3 exist. "0x2" is too short and "0xZZ"
        // is not hexadecimal, so both fall through unchanged.
        return "Type " + content + " partition";
    }
    return content;
}

std::string volumeDetail(const Volume& volume)
{
    std::vector<std::string> parts;
    // The em dash stands for "no file system"; the partition's content type is then the best
    // description left. It may be empty as well, which the joining loop below allows for.
    parts.push_back(volume.fileSystem == "\u2014" ? contentTitle(volume.content)
                                                  : volume.fileSystem);
    parts.push_back(diskSize(volume.bytes));
    // "Cluster" is the FAT family's and NTFS's word for their allocation unit; ext4's blocks, a
    // LUKS container's sectors and the like are not called so, and are not the unit this program
    // chooses, so they are left out.
    std::string lower = volume.fileSystem;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The substring covers "FAT32", "exFAT" and "MS-DOS FAT32" alike, while NTFS has to be the
    // whole name.
    const bool clustered = lower.find("fat") != std::string::npos || lower == "ntfs";
    if (volume.clusterBytes && clustered) {
        parts.push_back(clusterLabel(*volume.clusterBytes) + " cluster");
    }
    parts.push_back(volume.mountPoint ? "Mounted" : "Unmounted");

    std::string text;
    for (const std::string& part : parts) {
        // Skipped before the separator is added, so an empty part leaves no leading or doubled
        // dot.
        if (part.empty()) {
            continue;
        }
        if (!text.empty()) {
            text += kDot;
        }
        text += part;
    }
    return text;
}

std::string mountPointsText(const Volume& volume)
{
    std::string text;
    for (const std::string& path : volume.mountPoints) {
        text += (text.empty() ? "" : ", ") + path;
    }
    return text;
}

std::string driveSummary(const Drive& drive)
{
    // Unlike volumeDetail, all three parts are joined without a test for empty ones.
    constexpr std::string_view kWideDot = "  \u00B7  ";
    return diskSize(drive.identity.bytes) + std::string(kWideDot) + drive.connection +
           std::string(kWideDot) + drive.scheme;
}

std::string smartLine(const Drive& drive, const SmartReading* reading)
{
    if (reading != nullptr) {
        // Tested before the verdict, because a reading that is not available has none worth
        // showing.
        if (!reading->available) {
            return std::string(kSmartUnavailable);
        }
        // passed is an optional bool: the first test asks whether there is a verdict at all, the
        // second reads it. Testing it once as a plain bool would turn a failing verdict into a
        // pass.
        std::string line = !reading->passed ? "SMART overall health not reported"
                           : *reading->passed ? "SMART passed"
                                              : "SMART FAILING";
        // Added whatever the verdict, so a drive that passed can still show its pending sectors.
        for (const std::string& concern : smartConcerns(*reading)) {
            line += std::string(kDot) + concern;
        }
        return line;
    }
    return "SMART " + drive.smart.value_or("not read yet");
}

bool smartWarns(const Drive& drive, const SmartReading* reading)
{
    // A given reading decides alone, and the listing's status is not consulted.
    if (reading != nullptr) {
        return smartWarns(*reading);
    }
    // An absent status compares unequal, so health that is not yet known raises no warning.
    return drive.smart == "Failing";
}

std::optional<std::string> protectionNote(const Drive& drive)
{
    // Comes before the write-protection test: a drive that is both gets this text, with the reason
    // if one is known.
    if (drive.isProtected) {
        return "Protected system, boot, or recovery drive" +
               (drive.protectionReason ? ": " + *drive.protectionReason : std::string());
    }
    if (!drive.writable) {
        return "Write-protected media";
    }
    return std::nullopt;
}

std::optional<std::string> mapNote(const Drive& drive)
{
    if (drive.mapNeedsRefresh) {
        return "Partitions not in the drive's partition map are shown by the system and left out; "
               "reconnect the drive to refresh them";
    }
    return std::nullopt;
}

std::optional<std::string> capacityNote(const Drive& drive)
{
    if (!drive.keepsBytes) {
        return std::nullopt;
    }
    return keepsText(*drive.keepsBytes, drive.identity.bytes) + " (capacity check)";
}

// Takes the furthest end among volumes with a known offset, so the list need not be sorted and
// gaps between partitions are not counted. Volumes ending at 2'001'048'576 and 3'001'048'576 on a
// 4'000'000'000 byte disk leave 998'951'424.
std::optional<std::int64_t> unallocatedBytes(const Drive& drive)
{
    std::optional<std::int64_t> end;
    for (const Volume& volume : drive.volumes) {
        if (volume.offset) {
            end = std::max(end.value_or(0), *volume.offset + volume.bytes);
        }
    }
    // Without one known offset there is no end to measure from, so nothing is reported rather than
    // the whole disk. A volume reaching or passing the disk's end also stops here, which keeps the
    // rest above zero.
    if (!end || *end >= drive.identity.bytes) {
        return std::nullopt;
    }
    const std::int64_t rest = drive.identity.bytes - *end;
    constexpr std::int64_t kWorthALine = 16 * 1'048'576;
    // The limit is 16'777'216 bytes, and exactly that much is shown. Any recorded keepsBytes lifts
    // it, even one close to the full size.
    if (rest < kWorthALine && !drive.keepsBytes) {
        return std::nullopt;
    }
    return rest;
}

std::optional<std::string> unallocatedText(const Drive& drive)
{
    const auto rest = unallocatedBytes(drive);
    if (!rest) {
        return std::nullopt;
    }
    return "Unallocated \u00B7 " + diskSize(*rest);
}

std::string settingsLine(const DiskPlan& plan)
{
    if (plan.action != DiskAction::format && plan.action != DiskAction::reset &&
        plan.action != DiskAction::check) {
        return {};
    }
    std::string line;
    if (erasesDisk(plan.action)) {
        line = std::string(rawValue(plan.scheme)) + std::string(kDot);
    }
    line += (plan.autoFileSystem ? std::string("Automatic file system")
                                 : std::string(rawValue(plan.fileSystem))) +
            std::string(kDot) + plan.label + std::string(kDot);
    line += plan.cluster ? clusterLabel(*plan.cluster) + " allocation unit"
                         : std::string("Automatic allocation unit");
    if (plan.action == DiskAction::check) {
        line += std::string(kDot) + (plan.full ? "Full check" : "Quick probe");
    }
    return line;
}

namespace {

bool isSpace(char c)
{
    // A fixed ASCII set, so the result does not depend on the locale and a negative char needs no
    // cast.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The words of a text, lower-cased and joined by single spaces.
std::string looseForm(std::string_view text)
{
    std::string result;
    bool gap = false;
    for (char c : text) {
        if (isSpace(c)) {
            // The space is only remembered here and written when another word follows, so spaces
            // at either end vanish: " ERASE  disk4 " becomes "erase disk4".
            gap = !result.empty();
            continue;
        }
        if (gap) {
            result += ' ';
            gap = false;
        }
        result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

// The tests run from coarse to fine, and each message relies on the earlier ones having been ruled
// out: other words, then spaces at the ends, then inner spacing, then letter case. Reordering them
// would blame the wrong difference.
std::optional<std::string> confirmationMismatch(std::string_view typed, std::string_view expected)
{
    const std::string want(expected);
    if (typed == expected) {
        return std::nullopt;
    }
    if (typed.empty()) {
        return "Type " + want + " to confirm.";
    }
    if (looseForm(typed) != looseForm(expected)) {
        // The right word and another name: the drive is what must not be mistaken.
        const std::string loose = looseForm(typed);
        // For "ERASE disk4" this takes "ERASE ", loosens it to "erase" and puts the space back. If
        // expected has no space, npos + 1 wraps to 0 and the word is a lone space, which no loose
        // form starts with, so the general message follows.
        const std::string word = looseForm(expected.substr(0, expected.find(' ') + 1)) + " ";
        if (loose.starts_with(word) && loose.size() > word.size()) {
            return "That names another drive. The text must match " + want + " exactly.";
        }
        return "The text must match " + want + " exactly.";
    }
    // front and back need a non-empty text, which the earlier return guarantees.
    const bool leading = isSpace(typed.front());
    const bool trailing = isSpace(typed.back());
    if (leading || trailing) {
        const char* where = leading && trailing ? "before and after"
                            : leading           ? "before"
                                                : "after";
        return std::string("Remove the space ") + where + " the text: it must match " + want +
               " exactly.";
    }
    std::string spaced(typed);
    // Lower-cased with the spacing kept, so a difference that remains can only be in the
    // whitespace between words, such as a doubled space or a tab.
    std::string wantedSpacing(expected);
    for (std::string* text : {&spaced, &wantedSpacing}) {
        for (char& c : *text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (spaced != wantedSpacing) {
        return "Use one space between the words: the text must match " + want + " exactly.";
    }
    return "The text must match " + want + " exactly, capital letters included.";
}

std::string percentText(double progress)
{
    // Has to come before the clamp, which would pass NaN on to lround. Infinity also becomes 0
    // here, not 100.
    if (!std::isfinite(progress)) {
        progress = 0;
    }
    const double percent = std::clamp(progress, 0.0, 1.0) * 100.0;
    // Rounds to nearest, so 0.456 gives "46 %" and 0.996 already gives "100 %".
    return std::to_string(static_cast<int>(std::lround(percent))) + " %";
}

// Expects zero or more seconds, which both callers here ensure. 3725 splits into 1, 2 and 5 and
// stops after two units as "1 hr, 2 min"; 3605 skips its zero minutes and gives "1 hr, 5 sec".
// Hours are not folded into days.
std::string secondsText(std::int64_t seconds)
{
    const std::int64_t values[] = {seconds / 3600, seconds / 60 % 60, seconds % 60};
    const char* const units[] = {"hr", "min", "sec"};
    std::string text;
    int shown = 0;
    for (int i = 0; i < 3 && shown < 2; ++i) {
        if (values[i] == 0) {
            continue;
        }
        text += (shown > 0 ? ", " : "") + std::to_string(values[i]) + " " + units[i];
        ++shown;
    }
    return shown == 0 ? "0 sec" : text;
}

std::optional<std::string> timeLeftText(double eta)
{
    constexpr double kWeek = 604'800;
    // The finite test is needed for NaN, which passes both comparisons. The upper bound also keeps
    // the later cast to an integer in range.
    if (!std::isfinite(eta) || eta < 0 || eta >= kWeek) {
        return std::nullopt;
    }
    // The fraction dropped toward zero.
    return secondsText(static_cast<std::int64_t>(eta)) + " remaining";
}

std::string stillRunningText(double quietSeconds)
{
    // Where timeLeftText gives up on an unusable number, this counts it as 0, so the warning about
    // the drive is still shown.
    const double seconds = std::isfinite(quietSeconds) && quietSeconds > 0 ? quietSeconds : 0;
    return "Still running · " + secondsText(static_cast<std::int64_t>(seconds)) +
           " in this step · do not unplug the drive";
}

}  // namespace tarnwell
