#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Models.h"

// What the user has chosen in the drive tools, and the values and rules derived from it. Pure: no
// widgets, so the rules can be checked on their own.
namespace tarnwell {

struct FormState {
    std::optional<DiskIdentity> selected;
    std::optional<std::string> volumeID;
    DiskAction action = DiskAction::scan;
    FileSystem fileSystem = FileSystem::fat32;
    PartitionScheme scheme = PartitionScheme::gpt;
    std::string label = "UNTITLED";
    std::int64_t customCluster = 0;  // 0: automatic
    bool showAdvanced = false;

    // The selected drive as listed now: all four identity fields must match.
    const Drive* drive(const std::vector<Drive>& drives) const;
    // The chosen volume of that drive, only while it is a data partition.
    const Volume* volume(const Drive* drive) const;

    // The setters apply the form's reactions: a new drive forgets the volume, and any change that
    // alters the allowed allocation units goes back to the automatic one.
    void select(std::optional<DiskIdentity> identity);
    void chooseVolume(std::optional<std::string> id);
    void chooseAction(DiskAction value);
    void chooseFileSystem(FileSystem value);
    void chooseScheme(PartitionScheme value);
};

std::vector<Volume> eligibleVolumes(const Drive* drive);
// The size of the area the action would lay a file system on; may be negative for a reset of a
// disk smaller than the map's reserve.
std::int64_t dataBytes(const FormState& form, const Drive* drive, const Volume* volume);
std::vector<std::int64_t> clusterOptions(const FormState& form, const Drive* drive,
                                         const Volume* volume);
// "4 KiB" above 1023 bytes (whole KiB, rounded down), "512 bytes" otherwise.
std::string clusterLabel(std::int64_t bytes);
std::string automaticClusterLabel(const FormState& form, const Drive* drive, const Volume* volume);
// The line under the collapsed allocation-unit group; absent when there is nothing to sum up.
std::optional<std::string> clusterSummary(const FormState& form, const Drive* drive,
                                          const Volume* volume);
std::string actionHint(DiskAction action);
std::string primaryAction(DiskAction action);
// The issue that blocks the form, or none. Never blocks on the confirmation: the form is checked
// with the text the worker expects.
std::optional<DiskIssue> formIssue(const FormState& form, const Drive* drive, const Volume* volume);
DiskPlan makePlan(const FormState& form, const Drive& drive, const Volume* volume,
                  const std::string& confirmation);

}  // namespace tarnwell
