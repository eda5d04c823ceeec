#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Records.h"
#include "model/Smart.h"

// What every front end (the window, the command line) derives from the records in the same way:
// a plan from the user's choices, the issue that blocks those choices, and the texts that describe
// a drive, a volume, an allocation unit and the time left. Pure functions.
namespace tarnwell {

// The user's choices for one operation on one drive, as the operations form holds them.
struct PlanChoices {
    DiskAction action = DiskAction::scan;
    std::optional<std::string> volumeID;  // the chosen volume's BSD name (format, repair)
    FileSystem fileSystem = FileSystem::fat32;
    PartitionScheme scheme = PartitionScheme::gpt;
    std::string label;
    std::int64_t customCluster = 0;  // 0: automatic
    bool fullCheck = false;          // a capacity check writes and reads back every block
    // The image to write (as the caller measured it), or the file name to save to.
    std::optional<ImageSpec> image;
    bool autoFileSystem = false;     // a capacity check's volume takes whichever file system fits
};

// The chosen volume when it is one of the drive's data partitions; absent otherwise.
const Volume* chosenVolume(const Drive& drive, const PlanChoices& choices);

// The plan the choices make for the drive, carrying `confirmation` as typed. File system, scheme,
// label and cluster are filled for every action; the affected devices are every volume of the
// drive, sorted by BSD name.
DiskPlan makePlan(const Drive& drive, const PlanChoices& choices, const std::string& confirmation);

// The issue that blocks the choices, or absent: a format or repair needs a data volume, and the
// plan (built with the drive's own confirmation text, so that the confirmation never blocks the
// choices themselves) must pass the plan rules.
std::optional<DiskIssue> formIssue(const Drive& drive, const PlanChoices& choices);

// The size of the area the chosen action would lay a file system on: the disk less the scheme's
// reserve for a reset, the chosen volume's size otherwise (0 without one).
std::int64_t dataBytes(const Drive& drive, const PlanChoices& choices);

// "4 KiB" above 1023 bytes (whole KiB, rounded down), "512 bytes" otherwise.
std::string clusterLabel(std::int64_t bytes);

// A partition content type as people read it: "Linux swap partition" for "Linux_Swap", "EFI
// system partition" for "EFI" or its GUID, "Type 0x27 partition" for an MBR type byte without a
// name; any other text as it is. The content names themselves are what the rules match, so they
// are only ever mapped for display, here.
std::string contentTitle(const std::string& content);

// One line about a volume: its file system (its content's title when it has none), size, allocation
// unit and whether it is mounted, e.g. "FAT32 · 64.02 GB · 32 KiB cluster · Mounted".
std::string volumeDetail(const Volume& volume);

// Where the volume is mounted: its mount points joined by ", "; empty when it is not mounted.
std::string mountPointsText(const Volume& volume);

// The drive's size, connection and partition map, e.g. "16.01 GB  ·  USB  ·  MBR".
std::string driveSummary(const Drive& drive);
// "SMART " and what is known of the drive's health: the verdict of `reading` (this session's last
// reading of the drive) with what calls for attention in it ("SMART passed · 24 pending sectors"),
// else the status the listing reports, else "not read yet".
std::string smartLine(const Drive& drive, const SmartReading* reading = nullptr);
// The SMART line calls for attention: a failing verdict or status, or sectors counted as
// reallocated, pending or uncorrectable.
bool smartWarns(const Drive& drive, const SmartReading* reading);
// Why the drive cannot be written, or absent when it can.
std::optional<std::string> protectionNote(const Drive& drive);
// That the system's view of the partitions is older than the drive's map, or absent.
std::optional<std::string> mapNote(const Drive& drive);
// What a capacity check found for this drive, e.g. "Keeps about 4.3 GB of 64 GB (capacity
// check)", or absent.
std::optional<std::string> capacityNote(const Drive& drive);
// The space past the drive's last partition that no partition holds, when it is worth a line:
// at least 16 MiB, or any on a drive a check found to keep less than it claims.
std::optional<std::int64_t> unallocatedBytes(const Drive& drive);
// "Unallocated · 59.7 GB", or absent with unallocatedBytes.
std::optional<std::string> unallocatedText(const Drive& drive);

// The settings a format or reset will write, as the review shows them: "GPT · FAT32 · UNTITLED ·
// Automatic allocation unit" (the scheme for a reset only). Empty for a scan or repair.
std::string settingsLine(const DiskPlan& plan);

// Why a typed erase confirmation is not `expected` ("ERASE disk4"), as one sentence that names
// what differs: a space at either end, the spacing inside, the letters' case, another drive's
// name. Absent when the text matches exactly.
std::optional<std::string> confirmationMismatch(std::string_view typed, std::string_view expected);

// The whole percentage of a progress fraction, e.g. "46 %".
std::string percentText(double progress);
// The two largest non-zero units of whole seconds, e.g. "1 hr, 5 min", "42 sec"; "0 sec". The
// one spelling of a duration: time left, time in a step and a scan's reading time all use it.
std::string secondsText(std::int64_t seconds);
// "1 hr, 5 min remaining", "42 sec remaining": the two largest non-zero units of the whole seconds;
// absent when `eta` is not finite, negative or a week or more.
std::optional<std::string> timeLeftText(double eta);
// What a step that has reported nothing for a while says, e.g. "Still running · 2 min, 10 sec in
// this step · do not unplug the drive".
std::string stillRunningText(double quietSeconds);

}  // namespace tarnwell
