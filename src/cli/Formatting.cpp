/*
 * Builds the text and JSON that describe drives, and the progress line, as returned strings and
 * values; nothing is printed here. The tables go through one aligner that escapes, measures and
 * pads cells, and the drive list is made of two such tables whose lines are then woven together.
 * Widths are counted in code points throughout, so padding, cutting and the bar agree on what a
 * column is. The JSON builders nest: a list holds drives, and a drive holds its volumes.
 */
#include "cli/Formatting.h"

#include <algorithm>
#include <cmath>

#include "model/Presentation.h"
#include "model/Text.h"

namespace tarnwell::cli {

namespace {

using json = nlohmann::ordered_json;

// Rows of cells printed with each column padded to its widest cell; the last cell of a row is not
// padded and no line ends in spaces. Cells hold device texts, so their control characters are
// escaped first: a label must not move the cursor or clear the terminal.
std::string alignedRows(std::vector<std::vector<std::string>> rows, const std::string& indent = {})
{
    // Escaping comes before measuring, so the widths are those of the text that is printed. The
    // rows were passed by value, so the caller's cells stay as they were.
    for (auto& row : rows) {
        for (std::string& cell : row) {
            cell = escapeControls(cell);
        }
    }
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the list of widths grows to the longest row and never
        // shrinks.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // Two spaces separate columns: "disk4" under a widest cell of "disk12" gets 6 - 5
                // + 2 = 3 spaces.
                line.append(widths[i] - displayWidth(row[i]) + 2, ' ');
            }
        }
        // An empty last cell, such as the state of an ordinary writable drive, would otherwise
        // leave the padding of the cell before it at the end of the line.
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        text += line + '\n';
    }
    return text;
}

// Empty for a drive that is writable and not protected; both conditions together give "protected,
// write-protected".
std::string stateText(const Drive& drive)
{
    std::string state;
    if (drive.isProtected) {
        state = "protected";
    }
    if (!drive.writable) {
        state += state.empty() ? "write-protected" : ", write-protected";
    }
    return state;
}

// Writes an absent value as null, so its key stays in the object and readers find the same keys
// for every drive or volume.
template <typename T>
json orNull(const std::optional<T>& value)
{
    return value ? json(*value) : json(nullptr);
}

json volumeJson(const Volume& v)
{
    // The ordered JSON type keeps insertion order, so the order of these lines is the order in the
    // output.
    return {
        {"id", v.id},
        {"registryID", orNull(v.registryID)},
        {"name", v.name},
        {"fileSystem", v.fileSystem},
        {"content", v.content},
        {"bytes", v.bytes},
        {"offset", orNull(v.offset)},
        {"usableBytes", orNull(v.usableBytes)},
        {"clusterBytes", orNull(v.clusterBytes)},
        {"mountPoint", orNull(v.mountPoint)},
        {"mountPoints", v.mountPoints},
        {"writableMedia", v.writableMedia},
        {"protected", v.isProtected},
        {"dataPartition", v.isDataPartition()},
    };
}

}  // namespace

std::size_t displayWidth(const std::string& text)
{
    // Continuation bytes (10xxxxxx) do not start a code point.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        // "É" is the bytes C3 89: C3 is counted, 89 masks to 80 and is not, which makes one
        // column.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string listText(const std::vector<Drive>& drives)
{
    if (drives.empty()) {
        return "No external drives found.\n";
    }
    std::vector<std::vector<std::string>> rows{
        {"NAME", "DEVICE", "MODEL", "SIZE", "CONNECTION", "SCHEME", "STATE"}};
    for (const Drive& drive : drives) {
        rows.push_back({drive.identity.bsd, drive.devicePath.value_or("-"), drive.model,
                        diskSize(drive.identity.bytes), drive.connection, drive.scheme,
                        stateText(drive)});
    }
    // The volume rows share their own columns across all drives, indented under their drive.
    std::vector<std::vector<std::string>> volumeRows;
    // The order here, drive by drive and volume by volume, must match the interleaving loop below,
    // which hands the lines out by position alone.
    for (const Drive& drive : drives) {
        for (const Volume& volume : drive.volumes) {
            volumeRows.push_back({volume.id, volume.name, volumeDetail(volume)});
        }
    }
    // The line counts must equal the row counts for the interleaving to work; this holds because
    // every row ends in one newline and controls within cells are escaped.
    const std::string driveText = alignedRows(rows);
    const std::string volumeText = alignedRows(volumeRows, "  ");

    // Interleave: the header, then each drive's line followed by its volumes' lines.
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            // The + 1 keeps the newline with its line. Text after the last newline would be
            // dropped, but alignedRows leaves none.
            out.push_back(text.substr(start, end - start + 1));
        }
        return out;
    };
    const std::vector<std::string> driveLines = lines(driveText);
    const std::vector<std::string> volumeLines = lines(volumeText);
    std::string text = driveLines[0];
    std::size_t nextVolume = 0;
    for (std::size_t i = 0; i < drives.size(); ++i) {
        text += driveLines[i + 1];
        for (std::size_t v = 0; v < drives[i].volumes.size(); ++v) {
            // The index runs on across drives and is not reset, as the volume lines form one list.
            text += volumeLines[nextVolume++];
        }
    }
    return text;
}

std::string inspectText(const Drive& drive)
{
    // Every line but the table carries device texts; each is one line with its controls escaped.
    std::string text = escapeControls(drive.model) + "  (" + drive.identity.bsd +
                       (drive.devicePath ? " \u00B7 " + escapeControls(*drive.devicePath)
                                         : std::string()) +
                       ")\n";
    // Serial, health and notes are optional; an absent one adds no line, not even a blank one.
    if (drive.serial) {
        text += "Serial number " + escapeControls(*drive.serial) + '\n';
    }
    text += escapeControls(driveSummary(drive)) + '\n';
    text += escapeControls(smartLine(drive)) + '\n';
    for (const std::string& line : drive.health) {
        text += escapeControls(line) + '\n';
    }
    if (const auto note = protectionNote(drive)) {
        text += escapeControls(*note) + '\n';
    }
    if (const auto note = mapNote(drive)) {
        text += *note + '\n';
    }
    if (const auto note = capacityNote(drive)) {
        text += *note + '\n';
    }
    text += "Sector size " + std::to_string(drive.identity.sectorBytes) +
            " bytes \u00B7 Registry ID " + std::to_string(drive.identity.registryID) + '\n';
    text += "\nVolumes\n";
    if (drive.volumes.empty()) {
        // Returning here also leaves out the unallocated space, which is shown only beneath a
        // volume table.
        text += "  No volumes detected\n";
        return text;
    }
    std::vector<std::vector<std::string>> rows;
    for (const Volume& volume : drive.volumes) {
        rows.push_back({volume.id, volume.name, volumeDetail(volume), mountPointsText(volume)});
    }
    text += alignedRows(rows, "  ");
    if (const auto rest = unallocatedText(drive)) {
        text += "  " + *rest + '\n';
    }
    return text;
}

json driveJson(const Drive& drive)
{
    // Made an array explicitly, since a default JSON value is null: a drive without volumes gives
    // [] here.
    json volumes = json::array();
    for (const Volume& volume : drive.volumes) {
        volumes.push_back(volumeJson(volume));
    }
    return {
        {"bsd", drive.identity.bsd},
        {"registryID", drive.identity.registryID},
        {"bytes", drive.identity.bytes},
        {"sectorBytes", drive.identity.sectorBytes},
        {"model", drive.model},
        {"connection", drive.connection},
        {"devicePath", orNull(drive.devicePath)},
        {"serial", orNull(drive.serial)},
        {"scheme", drive.scheme},
        {"smart", orNull(drive.smart)},
        {"health", drive.health},
        {"writable", drive.writable},
        {"protected", drive.isProtected},
        {"protection", orNull(drive.protectionReason)},
        {"confirmation", drive.confirmation()},
        {"keepsBytes", orNull(drive.keepsBytes)},
        {"unallocatedBytes", orNull(unallocatedBytes(drive))},
        {"volumes", std::move(volumes)},
    };
}

json drivesJson(const std::vector<Drive>& drives)
{
    json list = json::array();
    for (const Drive& drive : drives) {
        list.push_back(driveJson(drive));
    }
    // The inner pair begins with a string, so the library builds an object with one key instead of
    // an array. No drives gives {"drives": []}.
    return {{"drives", std::move(list)}};
}

std::string fitToWidth(std::string line, std::size_t width)
{
    std::size_t columns = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // Only a byte that starts a code point raises the count, so the cut never falls inside a
        // character: "WRÉN" at width 3 is cut before the N, with both bytes of É kept. A width of
        // 0 gives an empty line.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 && ++columns > width) {
            line.resize(i);
            break;
        }
    }
    return line;
}

std::string progressLine(const std::string& stage, std::optional<double> progress,
                         std::optional<double> eta, std::size_t width, const std::string& live)
{
    if (!progress) {
        return stage;
    }
    std::string tail = percentText(*progress);
    if (!live.empty()) {
        tail += "  " + live;
    }
    if (eta) {
        // The estimate may have no wording even when it is given, and then nothing is added.
        if (const auto left = timeLeftText(*eta)) {
            tail += "  " + *left;
        }
    }
    // The bar takes what the stage and the tail leave, between 10 and 40 cells; on a terminal too
    // narrow even for that, the stage and the tail alone.
    const std::size_t fixed = displayWidth(stage) + displayWidth(tail) + 6;
    // The 6 counts "  [" and "]  ". "Scan" with "50 %  42 sec remaining" makes 4 + 22 + 6 = 32, so
    // width 40 falls short of 42 and gets no bar, while width 60 leaves 28 cells. Testing first
    // also keeps the unsigned subtraction below from wrapping.
    if (width < fixed + 10) {
        return fitToWidth(stage + "  " + tail, width);
    }
    const std::size_t cells = std::min<std::size_t>(40, width - fixed);
    // NaN would pass through clamp, and converting it to an integer is undefined, so a value that
    // is not finite counts as 0. Clamping to 1 keeps filled from exceeding cells, whose unsigned
    // difference would otherwise wrap.
    const double fraction = std::isfinite(*progress) ? std::clamp(*progress, 0.0, 1.0) : 0.0;
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(cells));
    return stage + "  [" + std::string(filled, '#') + std::string(cells - filled, '-') + "]  " +
           tail;
}

}  // namespace tarnwell::cli
