#include "model/Presentation.h"

#include <algorithm>
#include <cmath>

namespace tarnwell {

namespace {

constexpr std::string_view kDot = " \u00B7 ";

}  // namespace

const Volume* chosenVolume(const Drive& drive, const PlanChoices& choices)
{
    if (!choices.volumeID) {
        return nullptr;
    }
    for (const Volume& volume : drive.volumes) {
        if (volume.id == *choices.volumeID && volume.isDataPartition()) {
            return &volume;
        }
    }
    return nullptr;
}

DiskPlan makePlan(const Drive& drive, const PlanChoices& choices, const std::string& confirmation)
{
    DiskPlan plan;
    plan.action = choices.action;
    plan.disk = drive.identity;
    if (choices.action == DiskAction::format || choices.action == DiskAction::repair) {
        if (const Volume* volume = chosenVolume(drive, choices)) {
            plan.volume = volume->target();
        }
    }
    plan.fileSystem = choices.fileSystem;
    plan.scheme = choices.scheme;
    plan.label = choices.label;
    if (choices.customCluster != 0) {
        plan.cluster = choices.customCluster;
    }
    plan.confirmation = confirmation;
    for (const Volume& volume : drive.volumes) {
        plan.affectedDevices.push_back(volume.snapshot());
    }
    std::sort(plan.affectedDevices.begin(), plan.affectedDevices.end(),
              [](const VolumeSnapshot& a, const VolumeSnapshot& b) { return a.id < b.id; });
    return plan;
}

std::optional<DiskIssue> formIssue(const Drive& drive, const PlanChoices& choices)
{
    if ((choices.action == DiskAction::format || choices.action == DiskAction::repair) &&
        chosenVolume(drive, choices) == nullptr) {
        return DiskIssue::unsupportedVolume;
    }
    try {
        makePlan(drive, choices, drive.confirmation()).validate(drive);
    } catch (...) {
        return currentIssue();
    }
    return std::nullopt;
}

std::int64_t dataBytes(const Drive& drive, const PlanChoices& choices)
{
    if (choices.action == DiskAction::reset) {
        return drive.identity.bytes - reserveBytes(choices.scheme);
    }
    const Volume* volume = chosenVolume(drive, choices);
    return volume != nullptr ? volume->bytes : 0;
}

std::string clusterLabel(std::int64_t bytes)
{
    if (bytes > 1023) {
        return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string volumeDetail(const Volume& volume)
{
    std::vector<std::string> parts;
    parts.push_back(volume.fileSystem == "\u2014" ? volume.content : volume.fileSystem);
    parts.push_back(diskSize(volume.bytes));
    if (volume.clusterBytes) {
        parts.push_back(clusterLabel(*volume.clusterBytes) + " cluster");
    }
    parts.push_back(volume.mountPoint ? "Mounted" : "Unmounted");

    std::string text;
    for (const std::string& part : parts) {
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

std::string driveSummary(const Drive& drive)
{
    constexpr std::string_view kWideDot = "  \u00B7  ";
    return diskSize(drive.identity.bytes) + std::string(kWideDot) + drive.connection +
           std::string(kWideDot) + drive.scheme;
}

std::string smartLine(const Drive& drive)
{
    return "S.M.A.R.T. " + drive.smart.value_or("Unavailable");
}

std::optional<std::string> protectionNote(const Drive& drive)
{
    if (drive.isProtected) {
        return "Protected system, boot, or recovery drive";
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

std::string settingsLine(const DiskPlan& plan)
{
    if (plan.action != DiskAction::format && plan.action != DiskAction::reset) {
        return {};
    }
    std::string line;
    if (plan.action == DiskAction::reset) {
        line = std::string(rawValue(plan.scheme)) + std::string(kDot);
    }
    line +=
        std::string(rawValue(plan.fileSystem)) + std::string(kDot) + plan.label + std::string(kDot);
    line += plan.cluster ? std::to_string(*plan.cluster) + " bytes per cluster"
                         : std::string("Automatic allocation unit");
    return line;
}

std::string percentText(double progress)
{
    if (!std::isfinite(progress)) {
        progress = 0;
    }
    const double percent = std::clamp(progress, 0.0, 1.0) * 100.0;
    return std::to_string(static_cast<int>(std::lround(percent))) + "%";
}

std::optional<std::string> timeLeftText(double eta)
{
    constexpr double kWeek = 604'800;
    if (!std::isfinite(eta) || eta < 0 || eta >= kWeek) {
        return std::nullopt;
    }
    const auto seconds = static_cast<std::int64_t>(eta);  // the fraction dropped toward zero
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
    if (shown == 0) {
        text = "0 sec";
    }
    return text + " remaining";
}

}  // namespace tarnwell
