/*
 * Works out what the form's plain fields mean at the moment: which listed drive and volume they
 * point at, the PlanChoices that the shared plan rules take, and the rows and texts the panel
 * shows. The selection is kept as an identity and a volume id, not as pointers, and is looked up
 * again in whatever list the caller passes. Changes that make other fields stale go through
 * select() and the choose functions; the free functions only read. The allocation-unit functions
 * go through choices(), so they measure the drive with the same values the plan is made from.
 */
#include "app/FormState.h"

#include <filesystem>

#include <algorithm>

#include "model/Text.h"

namespace tarnwell {

// The result points into `drives`, so it holds only as long as that vector is left unchanged. Null
// means that nothing is selected or that the selected drive is not in the list; `selected` itself
// is kept in both cases.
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
    // Accepts the null that drive() may return, so the two calls can be chained without a check
    // between them.
    return drive != nullptr ? chosenVolume(*drive, choices()) : nullptr;
}

// Built anew on each call. The image stays absent unless the action is one that uses it, so a file
// chosen for writing has no effect after the user switches to a format.
PlanChoices FormState::choices() const
{
    PlanChoices result;
    result.action = action;
    result.volumeID = volumeID;
    result.fileSystem = fileSystem;
    result.scheme = scheme;
    result.label = label;
    result.customCluster = customCluster;
    result.fullCheck = fullCheck;
    if (action == DiskAction::writeImage && image) {
        result.image = *image;
        // The read-back choice is set on the copy, after the measured image has been copied in;
        // setting it first would be overwritten.
        result.image->verify = verifyImage;
    }
    if (action == DiskAction::saveImage && !imagePath.empty()) {
        ImageSpec spec;
        // Only the file name is filled in, and the rest of the spec keeps its defaults:
        // "/tmp/card.img" gives "card.img".
        spec.name = std::filesystem::path(imagePath).filename().string();
        result.image = spec;
    }
    return result;
}

// Resets the volume and the unit even when the same identity comes in again, so a caller that
// wants to keep them must compare first, as the drive picker does.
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
        // These are copies, so compare them with a chosen volume by id and not by address.
        std::copy_if(drive->volumes.begin(), drive->volumes.end(), std::back_inserter(result),
                     [](const Volume& v) { return v.isDataPartition(); });
    }
    return result;
}

std::vector<std::int64_t> clusterOptions(const FormState& form, const Drive* drive)
{
    if (drive == nullptr) {
        return {};
    }
    return clusters(form.fileSystem, dataBytes(*drive, form.choices()),
                    drive->identity.sectorBytes);
}

std::string automaticClusterLabel(const FormState& form, const Drive* drive)
{
    static const std::string plain = "Automatic (recommended)";
    // Zero stands for no drive as well as for no usable size. The return below it is therefore
    // also the null check for the later uses of `drive`.
    const std::int64_t bytes = drive != nullptr ? dataBytes(*drive, form.choices()) : 0;
    if (bytes < 1) {
        return plain;
    }
    const std::int64_t recommended =
        recommendedCluster(form.fileSystem, bytes, drive->identity.sectorBytes);
    const std::vector<std::int64_t> options = clusterOptions(form, drive);
    // The size is named only if the picker offers it too, so the label cannot promise a unit that
    // is not among the rows.
    if (std::find(options.begin(), options.end(), recommended) == options.end()) {
        return plain;
    }
    return "Automatic · about " + clusterLabel(recommended);
}

std::optional<std::string> clusterSummary(const FormState& form, const Drive* drive)
{
    // With the group open the picker shows the choice itself, and without a data size there is
    // nothing to derive one from.
    if (form.showAdvanced || drive == nullptr || dataBytes(*drive, form.choices()) < 1) {
        return std::nullopt;
    }
    if (form.customCluster != 0) {
        return clusterLabel(form.customCluster) + " selected";
    }
    return automaticClusterLabel(form, drive);
}

std::string driveRow(const Drive& drive, const std::vector<Drive>& drives)
{
    std::string row = isolatedText(drive.model) + " · " + diskSize(drive.identity.bytes) + " · " +
                      drive.identity.bsd;
    if (drive.serial) {
        return row + " · serial " + isolatedText(*drive.serial);
    }
    // The address test skips the drive itself when it comes from `drives`, and the bsd test does
    // so when it is a copy. Two drives of equal model and size on disk4 and disk5 each count as
    // the other's twin.
    const bool twin = std::any_of(drives.begin(), drives.end(), [&](const Drive& other) {
        return &other != &drive && other.identity.bsd != drive.identity.bsd &&
               other.model == drive.model && other.identity.bytes == drive.identity.bytes;
    });
    if (twin && drive.devicePath) {
        row += " · " + isolatedText(*drive.devicePath);
    }
    return row;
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
        case DiskAction::check:
            return "Find out whether the drive really holds what it claims. Erases the drive, then "
                   "leaves one volume on the part that keeps what is written to it.";
        case DiskAction::smart:  // not offered in the form (kFormDiskActions)
        case DiskAction::eject:
            break;
        case DiskAction::writeImage:
            return "Write a disk image (.img, .iso, or compressed with xz, gzip, zstd or bzip2) "
                   "over the whole drive, then read it back. Erases the drive.";
        case DiskAction::saveImage:
            return "Read the whole drive into an image file. The drive is left unchanged.";
    }
    return {};
}

std::string volumePrompt(DiskAction action)
{
    return action == DiskAction::repair ? "Choose the FAT32 volume to repair."
                                        : "Choose the volume to format.";
}

std::optional<std::string> imageMissing(const FormState& form)
{
    // The order matters: while a file is being measured `image` may still be absent, and the
    // checks below would then ask for a file that was already chosen.
    if (movesImage(form.action) && form.measuringImage) {
        return "Reading the image to measure it\u2026";
    }
    if (movesImage(form.action) && form.imageError) {
        return *form.imageError;
    }
    if (form.action == DiskAction::writeImage && !form.image) {
        return "Choose the image file to write.";
    }
    if (form.action == DiskAction::saveImage && form.imagePath.empty()) {
        return "Choose where to save the image.";
    }
    return std::nullopt;
}

std::string primaryAction(DiskAction action)
{
    // Scan and save only read the drive, so their labels name the act itself; the actions that
    // write to it say "Review". The two that are not offered fall through to an empty label.
    switch (action) {
        case DiskAction::scan:
            return "Start read scan";
        case DiskAction::reset:
            return "Review disk erase";
        case DiskAction::check:
            return "Review capacity check";
        case DiskAction::writeImage:
            return "Review image write";
        case DiskAction::saveImage:
            return "Save image";
        case DiskAction::format:
        case DiskAction::repair:
            return "Review volume";
        case DiskAction::smart:  // not offered in the form (kFormDiskActions)
        case DiskAction::eject:
            break;
    }
    return {};
}

}  // namespace tarnwell
