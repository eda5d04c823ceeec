/*
 * Keeps the record of one disk operation and turns it into text for lists and a support report.
 * The constructor copies from the plan the settings that matter for its action; stages, the result
 * or an issue, the surface map and the end time are public fields filled in afterwards. The text
 * methods are const and read those fields afresh on each call, so they can be called at any point
 * and leave out what has not arrived. report() stacks three sections: a header from the plan, the
 * stage times, and the outcome, which is either the issue or resultLines(), followed by
 * surfaceLines().
 */
#include "coordination/OperationLog.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QTime>

#include <algorithm>
#include <ctime>

#include "model/CapacityFindings.h"
#include "model/Presentation.h"
#include "model/ScanFindings.h"
#include "platform/Platform.h"

namespace tarnwell {

namespace {

// A middle dot with a space on both sides. It is a string_view, which + does not join to a
// std::string before C++26, hence the std::string(kDot) wrappers below.
constexpr std::string_view kDot = " \u00B7 ";

// Formats in UTC, so a report reads the same whatever zone the machine is in. A time that gmtime_r
// cannot break down is given as its plain count of seconds instead.
std::string isoUtc(OperationLog::Clock::time_point time)
{
    // floor rounds towards the past even before 1970, where a cast would round towards zero:
    // 14:07:09.250 becomes 14:07:09.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = OperationLog::Clock::to_time_t(seconds);
    std::tm parts{};
    if (::gmtime_r(&t, &parts) == nullptr) {
        return std::to_string(t);
    }
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strftime returns the length without the terminator, and 0 when the text does not fit, which
    // gives an empty string here.
    return std::string(text, length);
}

// The locale's long time format without its time-zone designator: hours, minutes and seconds in
// the user's clock convention. Qt's long format carries the zone as runs of "t" outside quotes.
QString timeOfDayFormat(const QLocale& locale)
{
    const QString longFormat = locale.timeFormat(QLocale::LongFormat);
    QString format;
    bool quoted = false;
    for (qsizetype i = 0; i < longFormat.size(); ++i) {
        const QChar c = longFormat[i];
        if (c == u'\'') {
            // The quote itself is still copied, so the later formatting sees the same literal
            // text. A doubled quote flips the flag twice and leaves it unchanged.
            quoted = !quoted;
        } else if (!quoted && c == u't') {
            continue;
        }
        format += c;
    }
    // Dropping the zone leaves its space behind: "h:mm:ss AP t" becomes "h:mm:ss AP " and is
    // trimmed here.
    return format.simplified();
}

}  // namespace

// Settings the action does not use stay absent, and report() prints a request line just for those
// present. A format keeps the file system and cluster; a reset or check keeps the scheme as well,
// since both lay a new partition map. A scan or repair keeps none of them, even if the plan
// carries values.
OperationLog::OperationLog(const DiskPlan& plan, Clock::time_point now)
    : started(now),
      action(plan.action),
      disk(plan.disk),
      volumeID(plan.volume && (plan.action == DiskAction::format ||
                               plan.action == DiskAction::repair)
                   ? std::optional(plan.volume->bsd)
                   : std::nullopt),
      diskBytes(plan.disk.bytes),
      sectorBytes(plan.disk.sectorBytes)
{
    const bool laysMap = plan.action == DiskAction::reset || plan.action == DiskAction::check;
    if (plan.action == DiskAction::format || laysMap) {
        requestedFileSystem = plan.fileSystem;
        requestedCluster = plan.cluster;
    }
    if (laysMap) {
        requestedScheme = plan.scheme;
    }
    fullCheck = plan.action == DiskAction::check && plan.full;
    if (movesImage(plan.action)) {
        image = plan.image;
    }
}

// A real capacity counts by being present, whatever its value. A stopped run or an issue alone
// does not raise attention, and without a result the answer is false.
bool OperationLog::needsAttention() const
{
    return result && ((result->unreadableBytes && *result->unreadableBytes > 0) ||
                      (result->capacity && result->capacity->realBytes));
}

std::string OperationLog::driveText() const
{
    return disk.bsd + (model.empty() ? std::string() : std::string(kDot) + model);
}

// Falls back to the bare identifier when no listed volume has both that id and a name, so a
// missing volume list never hides which volume was meant.
std::optional<std::string> OperationLog::volumeText() const
{
    if (!volumeID) {
        return std::nullopt;
    }
    for (const Volume& volume : volumes) {
        if (volume.id == *volumeID && !volume.name.empty()) {
            return *volumeID + std::string(kDot) + volume.name;
        }
    }
    return *volumeID;
}

// With a volume, its identifier takes the place of the drive's and the model follows; otherwise
// driveText() supplies both drive parts.
std::string OperationLog::title() const
{
    std::string text = std::string(rawValue(action)) + std::string(kDot);
    if (const std::optional<std::string> volume = volumeText()) {
        return text + *volume + (model.empty() ? std::string() : std::string(kDot) + model);
    }
    return text + driveText();
}

// Works in double so that covered times 100 cannot overflow; the cast then cuts off the fraction.
// 7,399,999,000 of 16,000,000,000 is 46.2 and shows 46 %. A total of zero or less gives 0 %.
static std::string stoppedLine(std::int64_t covered, std::int64_t total, std::size_t areas)
{
    // Rounded down: a scan stopped just before the end never reads as 100 %.
    const std::int64_t percent =
        total > 0 ? std::clamp<std::int64_t>(static_cast<std::int64_t>(
                                                 static_cast<double>(covered) * 100.0 /
                                                 static_cast<double>(total)),
                                             0, 100)
                  : 0;
    const std::string found = areas == 0   ? std::string("no unreadable areas")
                              : areas == 1 ? std::string("1 unreadable area")
                                           : std::to_string(areas) + " unreadable areas";
    return "Stopped at " + std::to_string(percent) + " %" + std::string(kDot) + diskSize(covered) +
           " read" + std::string(kDot) + found + " so far";
}

// Builds lines from whichever parts of the result are present, so one result can give several
// groups. The order here is the order shown: capacity, power-off, image, volume, partition map,
// notes, then the scan.
std::vector<std::string> OperationLog::resultLines() const
{
    std::vector<std::string> lines;
    if (!result) {
        return lines;
    }
    const DiskResult& r = *result;
    // This assigns the whole vector, so it must stay ahead of the lines appended below.
    lines = capacityLines(r, diskBytes);
    if (r.poweredOff) {
        lines.emplace_back(*r.poweredOff
                               ? "Every volume unmounted and the drive powered off: unplug it now."
                               : "Every volume unmounted and the drive's caches written out: it "
                                 "can be unplugged now. This connection cannot power it off.");
    }
    if (action == DiskAction::writeImage && r.imageBytes) {
        // verified has three states: true gives "Written and verified", false gives plain
        // "Written", and absent adds "not read back" further down.
        std::string line = r.verified.value_or(false) ? "Written and verified " : "Written ";
        line += diskSize(*r.imageBytes);
        if (image && image->mappedBytes) {
            line += " of " + diskSize(image->bytes) + " (the block map's ranges)";
        }
        if (!r.verified) {
            line += ", not read back";
        }
        lines.push_back(line);
        // A line of its own: 64 digits do not wrap.
        if (r.imageSha256) {
            lines.push_back("SHA-256 " + *r.imageSha256);
        }
        if (r.checksumMatched) {
            lines.push_back("Matches the SHA-256 in " + *r.checksumMatched);
        }
    }
    // A save that stopped early has stoppedAt set and gets no "Saved" line, which would read as a
    // complete image.
    if (action == DiskAction::saveImage && r.imageBytes && !r.stoppedAt) {
        lines.push_back("Saved " + diskSize(*r.imageBytes) +
                        (image ? " to " + image->name : std::string()));
    }
    if (r.fileSystem && r.usableBytes && r.clusterBytes) {
        lines.push_back("Mounted and verified " + std::string(rawValue(*r.fileSystem)) +
                        std::string(kDot) + diskSize(*r.usableBytes) + " usable" +
                        std::string(kDot) + clusterLabel(*r.clusterBytes) + " clusters");
    }
    if (r.scheme) {
        lines.push_back("Verified " + std::string(rawValue(*r.scheme)) + " partition map");
    }
    if (r.notes) {
        lines.insert(lines.end(), r.notes->begin(), r.notes->end());
    }
    // Everything below needs both counts. A format, reset or check result without them ends here,
    // so it shows no read totals, pace or SMART lines.
    if (!r.readableBytes || !r.unreadableBytes) {
        return lines;
    }
    if (r.stoppedAt) {
        // Without a list of ranges the number of areas is unknown, so any unreadable bytes count
        // as one area and none as zero.
        lines.push_back(stoppedLine(*r.stoppedAt, diskBytes,
                                    r.ranges ? r.ranges->size() : std::size_t{*r.unreadableBytes > 0}));
    } else {
        const std::string tail = *r.unreadableBytes != 0
                                     ? diskSize(*r.unreadableBytes) + " unreadable"
                                     : std::string("No unreadable areas found");
        lines.push_back("Read " + diskSize(*r.readableBytes) + std::string(kDot) + tail);
    }
    // The pace covers unreadable bytes too, since time was spent on them as well.
    if (const auto pace = scanPaceLine(*r.readableBytes + *r.unreadableBytes, r.scanSeconds)) {
        lines.push_back(*pace);
    }
    if (r.ranges) {
        for (const UnreadableRange& range : *r.ranges) {
            lines.push_back(unreadableRangeLine(range, sectorBytes, volumes));
        }
    }
    for (std::string& line : smartLines(r.smartBefore, r.smartAfter)) {
        lines.push_back(std::move(line));
    }
    if (*r.unreadableBytes > 0) {
        lines.emplace_back(kUnreadableAdvice);
    }
    return lines;
}

// Shows the two largest units and drops the rest: 134 s is "2 min 14 s", 3725 s is "1 h 2 min".
// The system clock can be set back during a run, so a negative length is shown as "0 s".
static std::string durationText(std::chrono::seconds length)
{
    const auto total = std::max<std::int64_t>(length.count(), 0);
    const std::int64_t hours = total / 3600;
    const std::int64_t minutes = total / 60 % 60;
    const std::int64_t seconds = total % 60;
    if (hours > 0) {
        return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    }
    if (minutes > 0) {
        return std::to_string(minutes) + " min " + std::to_string(seconds) + " s";
    }
    return std::to_string(seconds) + " s";
}

// Works from the surface map and the clock, not the result, so report() can add these lines after
// an issue too.
std::vector<std::string> OperationLog::surfaceLines() const
{
    std::vector<std::string> lines;
    if (surface) {
        if (const std::optional<SurfaceMap::Summary> summary = surface->summary()) {
            lines.push_back("Read speed: slowest " + speedText(summary->minimum) +
                            std::string(kDot) + "median " + speedText(summary->median) +
                            std::string(kDot) + "fastest " + speedText(summary->maximum) +
                            " (" + std::to_string(summary->measured) + " regions of " +
                            diskSize(surface->regionBytes) + ")");
            std::string slowest = "Slowest regions:";
            for (const RegionSample& region : summary->slowest) {
                slowest += " " + speedText(region.bytesPerSecond) + " from byte " +
                           std::to_string(surface->regionStart(region.index)) + ";";
            }
            // Each region was written with a semicolon after it; this removes the last one.
            slowest.pop_back();
            lines.push_back(slowest);
        }
    }
    // Other actions may have an end time too, but just a scan reports its duration.
    if (action == DiskAction::scan && ended) {
        lines.push_back("Duration " +
                        durationText(std::chrono::duration_cast<std::chrono::seconds>(*ended -
                                                                                      started)));
    }
    return lines;
}

// Takes version, system text and time format from the context, so the same log and context give
// the same text on any machine.
std::string OperationLog::report(const ReportContext& context) const
{
    std::vector<std::string> header;
    header.push_back("Tarnwell support report");
    header.push_back("Version " + context.version.value_or("\u2014"));
    header.push_back(context.systemVersion);
    header.push_back("Started " + isoUtc(started));
    header.push_back(std::string(rawValue(action)));
    header.push_back("Drive " + driveText() +
                     (devicePath ? std::string(kDot) + *devicePath : std::string()));
    if (const std::optional<std::string> volume = volumeText()) {
        header.push_back("Volume " + *volume);
    }
    header.push_back("Physical capacity " + std::to_string(diskBytes) + " bytes" +
                     std::string(kDot) + "Sector size " + std::to_string(sectorBytes) + " bytes");
    if (requestedFileSystem) {
        header.push_back("Requested file system " + std::string(rawValue(*requestedFileSystem)));
        header.push_back(requestedCluster ? "Requested allocation unit " +
                                                std::to_string(*requestedCluster) + " bytes"
                                          : std::string("Automatic allocation unit"));
    }
    if (requestedScheme) {
        header.push_back("Requested partition map " + std::string(rawValue(*requestedScheme)));
    }
    if (action == DiskAction::check) {
        header.push_back(fullCheck ? "Requested full check (every block written and read back)"
                                   : "Requested quick probe");
    }
    if (image && action == DiskAction::writeImage) {
        std::string line = "Image " + image->name + std::string(kDot) + std::to_string(image->bytes) +
                           " bytes";
        if (image->mappedBytes) {
            line += std::string(kDot) + "block map: " + std::to_string(*image->mappedBytes) +
                    " bytes mapped";
        }
        line += std::string(kDot) + (image->verify ? "read back after writing" : "not read back");
        header.push_back(line);
        if (image->sha256From) {
            header.push_back("SHA-256 expected from " + *image->sha256From);
        }
    }
    if (image && action == DiskAction::saveImage) {
        header.push_back("Image file " + image->name);
    }

    std::vector<std::string> stageLines;
    // The context's timeOfDay must be set once there are stages: calling an empty std::function
    // throws.
    for (const Entry& entry : stages) {
        stageLines.push_back(context.timeOfDay(entry.time) + "  " +
                             std::string(rawValue(entry.stage)));
    }

    std::vector<std::string> outcome;
    // An issue replaces the result's lines entirely, even when both are set, so a failed run never
    // reads as a success.
    if (issue) {
        outcome.push_back(std::string(rawValue(*issue)) + std::string(kDot) +
                          std::string(message(*issue)));
    } else {
        outcome = resultLines();
    }
    for (std::string& line : surfaceLines()) {
        outcome.push_back(std::move(line));
    }
    if (imageProblem) {
        outcome.push_back("Image file: " + *imageProblem);
    }

    // Each section is its lines joined by line feeds and followed by one; an empty section is a
    // lone line feed.
    std::string text;
    for (const std::vector<std::string>* section : {&header, &stageLines, &outcome}) {
        for (std::size_t i = 0; i < section->size(); ++i) {
            if (i > 0) {
                text += '\n';
            }
            text += (*section)[i];
        }
        text += '\n';
    }
    return text;
}

std::string OperationLog::stageTime(Clock::time_point time)
{
    return stageTime(time, QLocale::system());
}

// fromMSecsSinceEpoch gives local time, and the date is dropped before formatting. The format
// comes from the locale, while the zone is the system's.
std::string OperationLog::stageTime(Clock::time_point time, const QLocale& locale)
{
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QTime local = QDateTime::fromMSecsSinceEpoch(ms).time();
    return locale.toString(local, timeOfDayFormat(locale)).toStdString();
}

// An empty version text is left absent, so the report shows a dash rather than "Version" with
// nothing after it.
std::string OperationLog::report() const
{
    ReportContext context;
    const std::string_view version = TARNWELL_VERSION;
    if (!version.empty()) {
        context.version = std::string(version);
    }
    context.systemVersion = platform::current().osVersion();
    // stageTime is overloaded and cannot be assigned by name; the lambda picks the form that uses
    // the system locale.
    context.timeOfDay = [](Clock::time_point time) { return stageTime(time); };
    return report(context);
}

}  // namespace tarnwell
