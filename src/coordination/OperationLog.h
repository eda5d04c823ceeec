#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/Models.h"
#include "model/Surface.h"

class QLocale;

namespace tarnwell {

// The window process's record of one operation: a summary of the plan, the stages reached with the
// time each was first reported, and the final result or issue.
struct OperationLog {
    using Clock = std::chrono::system_clock;

    struct Entry {
        DiskStage stage;
        Clock::time_point time;
    };

    Clock::time_point started;
    DiskAction action = DiskAction::scan;
    // The drive the plan names, and the volume for a format or repair: every record of the
    // operation says which drive and volume it was for.
    DiskIdentity disk;
    std::optional<std::string> volumeID;
    // The reviewed drive's model and device node; empty or absent when the drive was not at hand.
    std::string model;
    std::optional<std::string> devicePath;
    std::int64_t diskBytes = 0;
    std::int64_t sectorBytes = 0;
    std::optional<FileSystem> requestedFileSystem;
    std::optional<std::int64_t> requestedCluster;
    std::optional<PartitionScheme> requestedScheme;
    // A capacity check that writes and reads back every block, not only the quick probe's.
    bool fullCheck = false;
    // The reviewed drive's volumes, so that a scan's unreadable ranges can be named by the volume
    // that holds them; empty when the drive was not at hand.
    std::vector<Volume> volumes;
    std::vector<Entry> stages;
    std::optional<DiskResult> result;
    std::optional<DiskIssue> issue;
    // Writing or saving an image: the image as planned, and what went wrong on this side with
    // its file (it could not be read, the saved file could not be written), said for people.
    std::optional<ImageSpec> image;
    std::optional<std::string> imageProblem;
    // A scan's surface map as its regions arrive; the volumes are marked from the start.
    std::optional<SurfaceMap> surface;
    // When the outcome arrived.
    std::optional<Clock::time_point> ended;

    explicit OperationLog(const DiskPlan& plan, Clock::time_point now = Clock::now());

    // The result tells of harm to the data: unreadable bytes, or a drive that holds less than it
    // claims.
    bool needsAttention() const;
    // "disk4 · Kestrel Flash" (the model when known).
    std::string driveText() const;
    // "disk4s1 · KESTREL" for a format or repair (the name when the volume was at hand); absent
    // for an operation on the whole drive.
    std::optional<std::string> volumeText() const;
    // The operation's heading where several are listed: "Format volume · disk4s1 · KESTREL ·
    // Kestrel Flash", "Read scan · disk4 · Kestrel Flash".
    std::string title() const;
    std::vector<std::string> resultLines() const;
    // The scan's speeds and duration for the report: absent parts are left out.
    std::vector<std::string> surfaceLines() const;

    // What the report needs from its surroundings: the program's short version text (absent when
    // not available), the system's version text, and how a stage time is shown.
    struct ReportContext {
        std::optional<std::string> version;
        std::string systemVersion;
        std::function<std::string(Clock::time_point)> timeOfDay;
    };
    std::string report(const ReportContext& context) const;
    // The report with the program's version, the platform's version text and the locale's time.
    std::string report() const;

    // A stage time as the user reads it: the time of day in the locale's clock convention with
    // hours, minutes and seconds, no date.
    static std::string stageTime(Clock::time_point time);
    static std::string stageTime(Clock::time_point time, const QLocale& locale);
};

}  // namespace tarnwell
