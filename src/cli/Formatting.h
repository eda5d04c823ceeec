#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/Records.h"

// What the command line prints: the drive table, the inspector's text, the JSON shapes of drives
// and the progress line. Pure functions.
namespace tarnwell::cli {

// Terminal columns of a UTF-8 text (one per code point; the texts we print have no wide ones).
std::size_t displayWidth(const std::string& text);

// The drive table: one row per drive (name, model, size, connection, scheme, state) with its
// volumes indented below; columns aligned. A line saying so when there is no drive.
std::string listText(const std::vector<Drive>& drives);

// What the inspector shows for one drive.
std::string inspectText(const Drive& drive);

// The documented JSON shape of a drive and of a list of drives. Every key is always present;
// absent values are null.
nlohmann::ordered_json driveJson(const Drive& drive);
nlohmann::ordered_json drivesJson(const std::vector<Drive>& drives);

// The line cut to `width` columns: a line that wraps could no longer be redrawn in place.
std::string fitToWidth(std::string line, std::size_t width);

// One line of terminal progress: the stage, a bar, the percentage and the time left, fitted to
// `width` columns. Without progress, the stage alone.
// `live` (a scan's speed and unreadable areas so far) follows the percentage when not empty.
std::string progressLine(const std::string& stage, std::optional<double> progress,
                         std::optional<double> eta, std::size_t width,
                         const std::string& live = {});

}  // namespace tarnwell::cli
