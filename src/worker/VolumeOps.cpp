#include <algorithm>
#include <exception>
#include <string_view>
#include <vector>
#include <string>

#include "catalog/DiskCatalog.h"
#include "platform/Platform.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {

namespace {

// Labels are validated to ASCII letters, digits, space, underscore and hyphen, so an ASCII
// upper-casing is the whole FAT32 rule.
std::string upperAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The volume label the new file system must carry: FAT32 labels are stored in upper case.
std::string expectedLabel(const DiskPlan& plan)
{
    return plan.fileSystem == FileSystem::fat32 ? upperAscii(plan.label) : plan.label;
}

// After an erase or a repair the partition may carry a new registry ID; its place on the disk
// (offset and size) is what identifies it.
VolumeIdentity samePlace(const Drive& drive, const VolumeIdentity& wanted)
{
    for (const Volume& volume : drive.volumes) {
        const std::optional<VolumeIdentity> target = volume.target();
        if (target && target->offset == wanted.offset && target->bytes == wanted.bytes) {
            return *target;
        }
    }
    raise(DiskIssue::changed);
}

// The lines of a repair's answer that say what it changed: "Note: " and one sentence.
std::vector<std::string> repairNotes(const std::string& answer)
{
    constexpr std::string_view kNote = "Note: ";
    std::vector<std::string> notes;
    std::size_t start = 0;
    while (start < answer.size()) {
        const std::size_t end = std::min(answer.find('\n', start), answer.size());
        const std::string_view line = std::string_view(answer).substr(start, end - start);
        if (line.starts_with(kNote) && line.size() > kNote.size()) {
            notes.emplace_back(line.substr(kNote.size()));
        }
        start = end + 1;
    }
    return notes;
}

DiskResult repairVolume(const DiskPlan& plan, const Emit& emit)
{
    emitStage(emit, DiskStage::repairing);
    const std::string answer =
        diskutil({"repairVolume", plan.volume->bsd}, plan.disk, plan.volume, DiskIssue::repair);
    const Drive repaired = DiskCatalog::drive(plan.disk);
    DiskResult result = mountAndVerify(plan, samePlace(repaired, *plan.volume), emit);
    if (std::vector<std::string> notes = repairNotes(answer); !notes.empty()) {
        result.notes = std::move(notes);
    }
    return result;
}

DiskResult formatVolume(const DiskPlan& plan, const Emit& emit)
{
    emitStage(emit, DiskStage::formatting);
    diskutil({"eraseVolume", std::string(rawValue(plan.fileSystem)), nativeLabel(plan),
              plan.volume->bsd},
             plan.disk, plan.volume, DiskIssue::format);
    const Drive erased = DiskCatalog::drive(plan.disk);
    if (erased.isProtected || !erased.writable) {
        raise(DiskIssue::changed);
    }
    const VolumeIdentity target = samePlace(erased, *plan.volume);
    if (plan.cluster) {
        writeFileSystem(plan, target, *plan.cluster, emit);
    }
    return mountAndVerify(plan, target, emit);
}

}  // namespace

std::string nativeLabel(const DiskPlan& plan)
{
    // With a chosen allocation unit the erase only prepares the partition; the formatting tool
    // then writes the file system and its label.
    if (plan.cluster) {
        return "%noformat%";
    }
    return expectedLabel(plan);
}

DiskResult operateOnVolume(const DiskPlan& plan, const Drive& drive, const Emit& emit)
{
    if (!plan.volume) {
        raise(DiskIssue::unsupportedVolume);
    }
    const Volume* selected = nullptr;
    for (const Volume& volume : drive.volumes) {
        if (volume.isDataPartition() && volume.target() == plan.volume) {
            selected = &volume;
            break;
        }
    }
    if (selected == nullptr) {
        raise(DiskIssue::unsupportedVolume);
    }
    const bool wasMounted = selected->mountPoint.has_value();

    if (wasMounted && plan.action == DiskAction::format) {
        emitStage(emit, DiskStage::unmounting);
        diskutil({"unmount", plan.volume->bsd}, plan.disk, plan.volume, DiskIssue::unmount);
    }

    try {
        const Drive current = DiskCatalog::drive(plan.disk);
        plan.validate(current);
        if (plan.action == DiskAction::repair) {
            return repairVolume(plan, emit);
        }
        return formatVolume(plan, emit);
    } catch (...) {
        const std::exception_ptr first = std::current_exception();
        if (wasMounted) {
            // Put the volume back where the user had it, but only while the reviewed volume is
            // still the one under that name. What this attempt gives never replaces the failure.
            try {
                DiskCatalog::assertIdentity(plan.disk, plan.volume);
                diskutil({"mount", plan.volume->bsd}, plan.disk, plan.volume, DiskIssue::mount);
            } catch (...) {
            }
        }
        std::rethrow_exception(first);
    }
}

void writeFileSystem(const DiskPlan& plan, const VolumeIdentity& target, std::int64_t cluster,
                     const Emit& emit)
{
    emitStage(emit, DiskStage::formatting);
    const std::string rawPath = "/dev/r" + target.bsd;
    const std::string unit = std::to_string(cluster);
    if (plan.fileSystem == FileSystem::fat32) {
        checkedRun(std::string(platform::kNewfsMsdos),
                   {"-F", "32", "-b", unit, "-v", upperAscii(plan.label), rawPath}, plan.disk,
                   target, DiskIssue::format);
    } else {
        checkedRun(std::string(platform::kNewfsExfat),
                   {"-R", "-b", unit, "-v", plan.label, rawPath}, plan.disk, target,
                   DiskIssue::format);
    }
}

DiskResult mountAndVerify(const DiskPlan& plan, const VolumeIdentity& target, const Emit& emit)
{
    emitStage(emit, DiskStage::mounting);
    Drive drive;
    try {
        const std::string mountPoint =
            DiskCatalog::string(DiskCatalog::info(target.bsd), "MountPoint");
        if (mountPoint.empty()) {
            diskutil({"mount", target.bsd}, plan.disk, target, DiskIssue::mount);
        }
        // The mount tool proves the device it mounts; the volume must still be the one written
        // once it has ended, not only its disk.
        DiskCatalog::assertIdentity(plan.disk, target);
        emitStage(emit, DiskStage::verifying);
        drive = DiskCatalog::drive(plan.disk);
    } catch (...) {
        // The write itself has finished. A drive that went away or was replaced since is told as
        // that, whatever the step reported: its new volume could not be mounted safely.
        bool same = true;
        try {
            DiskCatalog::assertIdentity(plan.disk, target);
        } catch (...) {
            same = false;
        }
        if (!same) {
            raise(DiskIssue::mountChanged);
        }
        throw;
    }
    const bool repair = plan.action == DiskAction::repair;
    const FileSystem expected = repair ? FileSystem::fat32 : plan.fileSystem;

    const Volume* found = nullptr;
    for (const Volume& volume : drive.volumes) {
        if (volume.id == target.bsd && volume.target() == target) {
            found = &volume;
            break;
        }
    }
    const auto check = [](bool holds) {
        if (!holds) {
            raise(DiskIssue::verification);
        }
    };
    check(found != nullptr);
    check(found->mountPoint.has_value());
    check(found->usableBytes.has_value() && *found->usableBytes > 0);
    check(found->clusterBytes.has_value());
    check(matches(expected, found->fileSystem));

    bool mountedHere = false;
    try {
        const DiskCatalog::Dict mounted = DiskCatalog::info(*found->mountPoint);
        // `string` gives the empty text for a missing or non-text entry; a volume's name never is.
        mountedHere = DiskCatalog::string(mounted, "DeviceIdentifier") == found->id;
    } catch (...) {
        // The volume could not be looked up at its own mount point: the check fails.
    }
    check(mountedHere);

    if (!repair) {
        check(!plan.cluster || found->clusterBytes == plan.cluster);
        check(found->name == expectedLabel(plan));
    }

    DiskResult result;
    result.fileSystem = expected;
    result.usableBytes = found->usableBytes;
    result.clusterBytes = found->clusterBytes;
    return result;
}

}  // namespace tarnwell::DiskWorker
