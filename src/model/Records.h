#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DiskIssue.h"
#include "model/Smart.h"

namespace tarnwell {

// ---- Enumerations. The raw value of each case is both its display title and its wire form. ----

enum class DiskAction { scan, format, reset, repair, check, smart, eject, writeImage, saveImage };
inline constexpr std::array kAllDiskActions{
    DiskAction::scan,  DiskAction::format, DiskAction::reset,      DiskAction::repair,
    DiskAction::check, DiskAction::smart,  DiskAction::eject,      DiskAction::writeImage,
    DiskAction::saveImage};
// The actions the operations form offers. A SMART reading is taken when a drive is selected, and
// a drive is ejected from the status box or with `tarnwell-cli eject`.
inline constexpr std::array kFormDiskActions{DiskAction::scan,       DiskAction::format,
                                             DiskAction::reset,      DiskAction::repair,
                                             DiskAction::check,      DiskAction::writeImage,
                                             DiskAction::saveImage};

enum class FileSystem { fat32, exfat };
inline constexpr std::array kAllFileSystems{FileSystem::fat32, FileSystem::exfat};

enum class PartitionScheme { mbr, gpt };
inline constexpr std::array kAllPartitionSchemes{PartitionScheme::mbr, PartitionScheme::gpt};

enum class DiskStage {
    authorization,
    checking,
    unmounting,
    partitioning,
    formatting,
    repairing,
    mounting,
    verifying,
    scanning,
    checkingCapacity,
    poweringOff,
    writingImage,
    verifyingImage,
    savingImage,
};

std::string_view rawValue(DiskAction value);
std::string_view rawValue(FileSystem value);
std::string_view rawValue(PartitionScheme value);
std::string_view rawValue(DiskStage value);

// Exact, case-sensitive reverse lookups; absent for any other text.
std::optional<DiskAction> diskActionFromRaw(std::string_view raw);
std::optional<FileSystem> fileSystemFromRaw(std::string_view raw);
std::optional<PartitionScheme> partitionSchemeFromRaw(std::string_view raw);
std::optional<DiskStage> diskStageFromRaw(std::string_view raw);

// False for the actions that leave the drive's data as it is (the read scan, the SMART reading,
// the eject, saving an image), true for the actions that write.
bool writes(DiskAction action);
// The actions that erase the whole disk: reset, the capacity check and writing an image. They
// take the typed confirmation and list every volume as affected.
bool erasesDisk(DiskAction action);
// The actions that move an image between a file and the drive: the caller hands the worker a
// pipe for the image's data along with the plan.
bool movesImage(DiskAction action);

// ---- Identity records ----

struct DiskIdentity {
    std::string bsd;
    std::uint64_t registryID = 0;
    std::int64_t bytes = 0;
    std::int64_t sectorBytes = 0;
    bool operator==(const DiskIdentity&) const = default;
    auto operator<=>(const DiskIdentity&) const = default;
};

struct VolumeIdentity {
    std::string bsd;
    std::uint64_t registryID = 0;
    std::int64_t bytes = 0;
    std::int64_t offset = 0;
    bool operator==(const VolumeIdentity&) const = default;
};

struct VolumeSnapshot {
    std::string id;
    std::optional<std::uint64_t> registryID;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> offset;
    std::string content;
    bool operator==(const VolumeSnapshot&) const = default;
};

struct UnreadableRange {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool operator==(const UnreadableRange&) const = default;
};

// What a reset leaves outside its one data partition. MBR: the 1 MiB head and room to spare.
inline constexpr std::int64_t kMbrReserveBytes = 2'097'152;
// GPT where the writer also lays an EFI system partition before the data (200 MiB of it after the
// head, and slack): 210 MiB.
inline constexpr std::int64_t kGptEfiReserveBytes = 220'200'960;
// GPT where the writer lays the data partition alone from 1 MiB and ends it on a whole MiB before
// the backup map: the 1 MiB head, up to a MiB less one sector lost to that alignment, and the
// backup map's 16.5 KiB (33 sectors of 512 bytes; 5 of 4096). 2 MiB + 16 KiB at most, whatever the
// sector size.
inline constexpr std::int64_t kGptPlainReserveBytes = 2'113'536;
// The reserve of `scheme`, given what the platform's writer leaves for GPT.
std::int64_t reserveBytes(PartitionScheme scheme, std::int64_t gptReserveBytes);

// ---- Inspected records (never sent between the processes) ----

struct Volume {
    std::string id;
    std::optional<std::uint64_t> registryID;
    std::string name;
    std::string fileSystem;  // "—" when none is reported
    std::string content;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> usableBytes;
    std::optional<std::int64_t> clusterBytes;
    std::optional<std::string> mountPoint;  // never an empty text
    // Every place the volume is mounted, `mountPoint` first; empty when it is not mounted.
    std::vector<std::string> mountPoints;
    bool writableMedia = false;
    bool isProtected = false;  // `protected` is a C++ keyword
    // Why it is protected, e.g. "holds a Windows boot loader (/Windows/System32/winload.efi)";
    // absent when it is not.
    std::optional<std::string> protectionReason;
    bool operator==(const Volume&) const = default;

    // Only data partitions can be formatted or repaired.
    bool isDataPartition() const;
    // The partition's identity when it is a data partition.
    std::optional<VolumeIdentity> target() const;
    VolumeSnapshot snapshot() const;
};

struct Drive {
    DiskIdentity identity;
    std::string model;
    std::string connection;
    std::string scheme;
    std::optional<std::string> smart;
    std::vector<std::string> health;
    bool writable = false;
    std::vector<Volume> volumes;
    bool isProtected = false;  // `protected` is a C++ keyword
    // Which device protects the drive and why, e.g. "disk5s2 holds a Windows boot loader
    // (/Windows/System32/winload.efi)"; absent when it is not protected.
    std::optional<std::string> protectionReason;
    // The serial number the drive reports (for a USB stick, its USB serial); absent when none.
    std::optional<std::string> serial;
    // What a GPT reset of this drive leaves outside its data partition: a fact of the platform's
    // writer, filled by the catalog (kGptEfiReserveBytes or kGptPlainReserveBytes).
    std::int64_t gptReserveBytes = kGptEfiReserveBytes;
    // The device node the system knows the whole disk by ("/dev/sdb"); absent when not reported.
    std::optional<std::string> devicePath;
    // The system shows partitions of this drive that its partition map does not hold (left over
    // from an earlier medium or a map rewritten since); they are not among the volumes.
    bool mapNeedsRefresh = false;
    // A capacity check found that this drive, as attached now, keeps only this many of the bytes
    // it claims; absent when no check said so.
    std::optional<std::int64_t> keepsBytes;

    // "ERASE " followed by the whole disk's BSD name.
    std::string confirmation() const;
};

// The data-partition content types, in the order in which they are tested.
inline constexpr std::array<std::string_view, 12> kDataPartitionContents{
    "Windows_FAT_32",
    "DOS_FAT_32",
    "DOS_FAT_16",
    "DOS_FAT_12",
    "Windows_FAT_16",
    "Windows_NTFS",
    "Windows_ExFAT",
    "Microsoft Basic Data",
    "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
    "Apple_HFS",
    "Linux",
    "0FC63DAF-8483-4772-8E79-3D69D8477DE4",
};

// ---- Operation records (sent between the processes) ----

// The image a plan writes, as the caller measured it: its file name (for the log and the status
// record; the worker never opens it), the size of the data it holds once decompressed, and what
// the caller found beside it.
struct ImageSpec {
    std::string name;
    std::int64_t bytes = 0;
    // With a block map: the bytes of its mapped ranges, the only ones written.
    std::optional<std::int64_t> mappedBytes;
    // Read back and compare what was written (the default).
    bool verify = true;
    // The SHA-256 (64 lower-case hex digits) that a checksum file beside the image gives for it,
    // and that file's name. The worker compares it with what it received.
    std::optional<std::string> sha256;
    std::optional<std::string> sha256From;
    bool operator==(const ImageSpec&) const = default;
};

struct DiskPlan {
    DiskAction action = DiskAction::scan;
    DiskIdentity disk;
    std::optional<VolumeIdentity> volume;
    FileSystem fileSystem = FileSystem::fat32;
    PartitionScheme scheme = PartitionScheme::gpt;
    std::string label;
    std::optional<std::int64_t> cluster;
    std::string confirmation;
    std::vector<VolumeSnapshot> affectedDevices;
    // A capacity check that writes and reads back every block after the quick probe, instead of
    // the probe alone.
    bool full = false;
    // Writing an image: the image. Saving one: its file name alone.
    std::optional<ImageSpec> image;
    // A capacity check whose volume may take whichever file system fits the real size, FAT32
    // where it fits; `fileSystem` is then the one tried first.
    bool autoFileSystem = false;
    bool operator==(const DiskPlan&) const = default;

    // Size of the single data partition a reset will make: disk bytes less 2 MiB (MBR) or, for
    // GPT, the reserve the platform's writer leaves (the drive's `gptReserveBytes`).
    std::int64_t resetDataEstimate(std::int64_t gptReserveBytes) const;

    // Plan rules; each returns normally or throws IssueError with the first issue found.
    void validate(const Drive& against) const;
    void validateSettings(std::int64_t dataBytes) const;
};

// What a capacity check found out about the drive's real size.
struct CapacityFinding {
    // Every block was written and read back (the full check), not only the probe's positions.
    bool full = false;
    // How many positions across the claimed size the quick probe wrote and read back.
    std::int64_t positions = 0;
    // Present when the drive holds less than it claims: the bytes from its start that were proven
    // to keep what was written to them. The new volume ends within them.
    std::optional<std::int64_t> realBytes;
    // The full check: the bytes it wrote and the bytes it read back and found as written (from
    // the drive's start), and how fast the drive took them. Absent without a full check.
    std::optional<std::int64_t> writtenBytes;
    std::optional<std::int64_t> readBackBytes;
    std::optional<double> writeBytesPerSecond;
    std::optional<double> readBytesPerSecond;
    // No volume was laid: the real size is too small for the chosen file system (`tooSmallFor`);
    // `wouldFit` names a file system that fits, when one does.
    std::optional<FileSystem> tooSmallFor;
    std::optional<FileSystem> wouldFit;
    bool operator==(const CapacityFinding&) const = default;
};

struct DiskResult {
    std::optional<FileSystem> fileSystem;
    std::optional<std::int64_t> usableBytes;
    std::optional<std::int64_t> clusterBytes;
    std::optional<PartitionScheme> scheme;
    std::optional<std::int64_t> readableBytes;
    std::optional<std::int64_t> unreadableBytes;
    std::optional<std::vector<UnreadableRange>> ranges;
    // What a repair changed beyond mending the file system's structures (a label it removed,
    // lost chains it freed), one sentence each.
    std::optional<std::vector<std::string>> notes;
    // How long the scan's reading took on the worker's monotonic clock, from the first read to
    // the last; absent from every other result and from workers that do not send it.
    std::optional<double> scanSeconds;
    // The drive's SMART readings taken just before and just after a scan; absent when none was
    // attempted (every other action, and workers that do not send them).
    std::optional<SmartReading> smartBefore;
    std::optional<SmartReading> smartAfter;
    // A read scan stopped on request before the end: how many bytes from the start it covered.
    // The byte counts and ranges above then describe that part only.
    std::optional<std::int64_t> stoppedAt;
    // A capacity check's finding; absent from every other result.
    std::optional<CapacityFinding> capacity;
    // An eject: whether the drive was powered off (true) or only has every volume unmounted and
    // its caches written out (false: a card reader or bus that cannot power a drive off); absent
    // from every other result.
    std::optional<bool> poweredOff;
    // Writing an image: the bytes written, whether they were read back and found equal, and the
    // SHA-256 of what was written (the image's data, or its mapped ranges with a block map).
    // Saving one: the bytes handed over and their SHA-256.
    std::optional<std::int64_t> imageBytes;
    std::optional<bool> verified;
    std::optional<std::string> imageSha256;
    // The checksum file beside the image whose SHA-256 the written image matched.
    std::optional<std::string> checksumMatched;
    // The system did not read the new partition map (the drive shows its volumes once plugged in
    // again).
    std::optional<bool> mapReread;
    bool operator==(const DiskResult&) const = default;
};

// One region of a read scan's surface map (model/Surface.h): its index along the drive, the speed
// its reads had, and whether any of it was unreadable.
struct RegionSample {
    std::int64_t index = 0;
    std::int64_t bytesPerSecond = 0;
    bool unreadable = false;
    bool operator==(const RegionSample&) const = default;
};

struct OperationEvent {
    std::optional<DiskStage> stage;
    std::optional<double> progress;
    std::optional<double> etaSeconds;
    std::optional<DiskResult> result;
    std::optional<DiskIssue> issue;
    // A scan's live figures on its progress events: the read speed since the previous progress
    // event, and the unreadable bytes and areas met so far. Optional keys: a reader that does not
    // know them ignores them.
    std::optional<double> bytesPerSecond;
    std::optional<std::int64_t> unreadableBytes;
    std::optional<std::int64_t> unreadableAreas;
    // A scan's progress may carry the regions measured since its last event, with the region
    // size they were measured at.
    std::optional<std::int64_t> regionBytes;
    std::optional<std::vector<RegionSample>> regions;
    bool operator==(const OperationEvent&) const = default;
};

// The size argument of the disk tool's erase that limits the data partition: the byte count
// followed by "B" ("7800000000B"), and its exact reading (absent for any other text or for a
// count below 1).
std::string sizeArgument(std::int64_t bytes);
std::optional<std::int64_t> sizeFromArgument(std::string_view text);

// A byte count for display in decimal file-size units chosen by magnitude ("16 GB", "512 bytes").
std::string diskSize(std::int64_t bytes);

}  // namespace tarnwell

// A drive's identity keys it in lists and pickers, so it hashes over all four fields.
template <>
struct std::hash<tarnwell::DiskIdentity> {
    std::size_t operator()(const tarnwell::DiskIdentity& identity) const noexcept;
};
