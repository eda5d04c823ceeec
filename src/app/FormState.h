#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Models.h"
#include "model/Presentation.h"

// What the user has chosen in the drive tools and how the form reacts to a change. The plan, the
// issue and the shared texts come from the model's presentation functions; what is here is only
// the window's own: the allocation-unit picker's rows and summary, the hint and the button text.
namespace tarnwell {

struct FormState {
    std::optional<DiskIdentity> selected;
    std::optional<std::string> volumeID;
    DiskAction action = DiskAction::scan;
    FileSystem fileSystem = FileSystem::fat32;
    PartitionScheme scheme = PartitionScheme::gpt;
    std::string label = "UNTITLED";
    std::int64_t customCluster = 0;  // 0: automatic
    bool fullCheck = false;          // a capacity check writes and reads back every block
    bool showAdvanced = false;
    // Writing an image: the file chosen, as measured (absent until one was chosen and read), and
    // whether to read it back. Saving one: the file to make.
    std::optional<ImageSpec> image;
    std::string imagePath;
    bool verifyImage = true;
    // What the chosen image holds, for the form and the review; why it could not be used; and
    // whether it is still being measured.
    std::vector<std::string> imageLines;
    std::optional<std::string> imageError;
    bool measuringImage = false;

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

    // The choices as the shared plan rules take them.
    PlanChoices choices() const;
};

std::vector<Volume> eligibleVolumes(const Drive* drive);
std::vector<std::int64_t> clusterOptions(const FormState& form, const Drive* drive);
std::string automaticClusterLabel(const FormState& form, const Drive* drive);
// The line under the collapsed allocation-unit group; absent when there is nothing to sum up.
std::optional<std::string> clusterSummary(const FormState& form, const Drive* drive);
// A drive picker row: "Kestrel Flash · 16 GB · disk4 · serial 4C530001". Without a serial, a
// drive of the same model and size as another listed one shows its device node instead, so
// that the two can be told apart.
std::string driveRow(const Drive& drive, const std::vector<Drive>& drives);
std::string actionHint(DiskAction action);
// What a format or repair asks for before a volume is chosen.
std::string volumePrompt(DiskAction action);
// What the form still lacks before an image can be written or saved (no file chosen yet), or
// absent.
std::optional<std::string> imageMissing(const FormState& form);
std::string primaryAction(DiskAction action);

}  // namespace tarnwell
