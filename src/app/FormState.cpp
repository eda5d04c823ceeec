#include "app/FormState.h"

#include <algorithm>

namespace tarnwell {

const Drive* FormState::drive(const std::vector<Drive>& drives) const
{
    if (!selected) {
        return nullptr;
    }
    const auto found = std::find_if(drives.begin(), drives.end(),
                                    [&](const Drive& d) { return d.identity == *selected; });
    return found == drives.end() ? nullptr : &*found;
}

const Volume* FormState::volume(const Drive* drive) const
{
    if (drive == nullptr || !volumeID) {
        return nullptr;
    }
    for (const Volume& v : drive->volumes) {
        if (v.id == *volumeID) {
            return v.isDataPartition() ? &v : nullptr;
        }
    }
    return nullptr;
}

void FormState::select(std::optional<DiskIdentity> identity)
{
    selected = std::move(identity);
    volumeID.reset();
    customCluster = 0;
}

void FormState::chooseVolume(std::optional<std::string> id)
{
    volumeID = std::move(id);
    customCluster = 0;
}

void FormState::chooseAction(DiskAction value)
{
    action = value;
    customCluster = 0;
}

void FormState::chooseFileSystem(FileSystem value)
{
    fileSystem = value;
    customCluster = 0;
}

void FormState::chooseScheme(PartitionScheme value)
{
    scheme = value;
    customCluster = 0;
}

std::vector<Volume> eligibleVolumes(const Drive* drive)
{
    std::vector<Volume> result;
    if (drive != nullptr) {
        std::copy_if(drive->volumes.begin(), drive->volumes.end(), std::back_inserter(result),
                     [](const Volume& v) { return v.isDataPartition(); });
    }
    return result;
}

std::int64_t dataBytes(const FormState& form, const Drive* drive, const Volume* volume)
{
    if (drive == nullptr) {
        return 0;
    }
    if (form.action == DiskAction::reset) {
        return drive->identity.bytes - reserveBytes(form.scheme);
    }
    return volume != nullptr ? volume->bytes : 0;
}

std::vector<std::int64_t> clusterOptions(const FormState& form, const Drive* drive,
                                         const Volume* volume)
{
    if (drive == nullptr) {
        return {};
    }
    return clusters(form.fileSystem, dataBytes(form, drive, volume), drive->identity.sectorBytes);
}

std::string clusterLabel(std::int64_t bytes)
{
    if (bytes > 1023) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string automaticClusterLabel(const FormState& form, const Drive* drive, const Volume* volume)
{
    static const std::string plain = "Automatic (recommended)";
    const std::int64_t bytes = dataBytes(form, drive, volume);
    if (drive == nullptr || bytes < 1) {
        return plain;
    }
    const std::int64_t recommended =
        recommendedCluster(form.fileSystem, bytes, drive->identity.sectorBytes);
    const std::vector<std::int64_t> options = clusterOptions(form, drive, volume);
    if (std::find(options.begin(), options.end(), recommended) == options.end()) {
        return plain;
    }
    return "Automatic · about " + clusterLabel(recommended);
}

std::optional<std::string> clusterSummary(const FormState& form, const Drive* drive,
                                          const Volume* volume)
{
    if (form.showAdvanced || dataBytes(form, drive, volume) < 1) {
        return std::nullopt;
    }
    if (form.customCluster != 0) {
        return clusterLabel(form.customCluster) + " selected";
    }
    return automaticClusterLabel(form, drive, volume);
}

std::string actionHint(DiskAction action)
{
    switch (action) {
        case DiskAction::scan:
            return "Read the physical drive from start to finish. This scan leaves the drive "
                   "unchanged.";
        case DiskAction::format:
            return "Erase the selected volume and keep the existing partition layout.";
        case DiskAction::reset:
            return "Erase every volume and rebuild the partition map to reclaim usable space.";
        case DiskAction::repair:
            return "Attempt to fix FAT32 file system errors on the selected volume.";
    }
    return {};
}

std::string primaryAction(DiskAction action)
{
    switch (action) {
        case DiskAction::scan:
            return "Start read scan";
        case DiskAction::reset:
            return "Review disk erase";
        case DiskAction::format:
        case DiskAction::repair:
            return "Review volume";
    }
    return {};
}

std::optional<DiskIssue> formIssue(const FormState& form, const Drive* drive, const Volume* volume)
{
    if (drive == nullptr) {
        return std::nullopt;
    }
    const bool needsVolume = form.action == DiskAction::format || form.action == DiskAction::repair;
    if (needsVolume && volume == nullptr) {
        return DiskIssue::unsupportedVolume;
    }
    try {
        makePlan(form, *drive, volume, drive->confirmation()).validate(*drive);
    } catch (...) {
        return currentIssue();
    }
    return std::nullopt;
}

DiskPlan makePlan(const FormState& form, const Drive& drive, const Volume* volume,
                  const std::string& confirmation)
{
    DiskPlan plan;
    plan.action = form.action;
    plan.disk = drive.identity;
    if ((form.action == DiskAction::format || form.action == DiskAction::repair) &&
        volume != nullptr) {
        plan.volume = volume->target();
    }
    plan.fileSystem = form.fileSystem;
    plan.scheme = form.scheme;
    plan.label = form.label;
    if (form.customCluster != 0) {
        plan.cluster = form.customCluster;
    }
    plan.confirmation = confirmation;
    for (const Volume& v : drive.volumes) {
        plan.affectedDevices.push_back(v.snapshot());
    }
    std::sort(plan.affectedDevices.begin(), plan.affectedDevices.end(),
              [](const VolumeSnapshot& a, const VolumeSnapshot& b) { return a.id < b.id; });
    return plan;
}

}  // namespace tarnwell
