/*
 * Confirms that a disk, and optionally one of its partitions, is still the media object recorded
 * earlier, by looking up the registry ID now under each name and comparing it with the recorded
 * one.
 */
#include <optional>
#include <string>
#include <string_view>

#include "catalog/DiskCatalog.h"

namespace tarnwell::DiskCatalog {

void assertIdentity(const DiskIdentity& disk, const std::optional<VolumeIdentity>& volume)
{
    if (!validBSD(disk.bsd, true)) {
        raise(DiskIssue::disconnected);
    }
    const auto diskID = registryID(disk.bsd);
    if (!diskID) {
        raise(DiskIssue::disconnected);
    }
    if (*diskID != disk.registryID) {
        raise(DiskIssue::changed);
    }
    if (!volume) {
        return;
    }
    // disk41s1 begins with "disk4" but is no partition of disk4.
    const std::string prefix = disk.bsd + "s";
    if (!volume->bsd.starts_with(prefix) || !validBSD(volume->bsd, false)) {
        raise(DiskIssue::changed);
    }
    const auto volumeID = registryID(volume->bsd);
    // The disk is already confirmed here, so a partition that no longer exists counts as changed,
    // not disconnected.
    if (!volumeID || *volumeID != volume->registryID) {
        raise(DiskIssue::changed);
    }
}

}  // namespace tarnwell::DiskCatalog
