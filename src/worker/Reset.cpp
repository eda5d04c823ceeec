/*
 * Erases a whole disk into one data partition, then confirms the outcome from a fresh catalog
 * reading. Order matters: mounted volumes are unmounted first, the plan is checked again against
 * the drive as it then stands, and only after the erase is the new partition looked up. Its
 * identity drives the optional file system rewrite and the final mount.
 */
#include <string>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

namespace tarnwell::DiskWorker {

// Exactly one data partition must exist; none or several give nullopt, which reset raises as a
// verification failure.
std::optional<VolumeIdentity> newDataPartition(const Drive& drive, PartitionScheme scheme,
                                               std::int64_t limit)
{
    if (drive.isProtected || !drive.writable || drive.scheme != rawValue(scheme)) {
        return std::nullopt;
    }
    std::vector<const Volume*> data;
    for (const Volume& volume : drive.volumes) {
        if (volume.isDataPartition()) {
            data.push_back(&volume);
        }
    }
    if (data.size() != 1) {
        return std::nullopt;
    }
    const std::optional<VolumeIdentity> target = data.front()->target();
    // The partition may fall short of the limit by at most the reserve and must end within it:
    // with limit 1000 and reserve 40, 960 bytes at offset 40 pass, 950 do not.
    if (!target || target->bytes < limit - reserveBytes(scheme, drive.gptReserveBytes) ||
        target->offset + target->bytes > limit) {
        return std::nullopt;
    }
    return target;
}

DiskResult reset(const DiskPlan& plan, const Drive& drive, const Emit& emit)
{
    bool anyMounted = false;
    for (const Volume& volume : drive.volumes) {
        anyMounted = anyMounted || volume.mountPoint.has_value();
    }
    if (anyMounted) {
        emitStage(emit, DiskStage::unmounting);
        diskutil({"unmountDisk", plan.disk.bsd}, plan.disk, std::nullopt, DiskIssue::unmount);
    }

    emitStage(emit, DiskStage::partitioning);
    plan.validate(DiskCatalog::drive(plan.disk));

    diskutil({"eraseDisk", std::string(rawValue(plan.fileSystem)), nativeLabel(plan),
              std::string(rawValue(plan.scheme)), plan.disk.bsd},
             plan.disk, std::nullopt, DiskIssue::format);

    const std::optional<VolumeIdentity> target =
        newDataPartition(DiskCatalog::drive(plan.disk), plan.scheme, plan.disk.bytes);
    if (!target) {
        raise(DiskIssue::verification);
    }
    // The new partition's real size is known only after the erase, so the settings are checked
    // against it here.
    plan.validateSettings(target->bytes);
    if (plan.cluster) {
        writeFileSystem(plan, *target, *plan.cluster, emit);
    }
    DiskResult result = mountAndVerify(plan, *target, emit);
    result.scheme = plan.scheme;
    return result;
}

}  // namespace tarnwell::DiskWorker
