#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwell::simtool {

// Renders a JSON value as an XML property list: objects become dictionaries (keys in sorted
// order, as the disk tool prints them), arrays arrays, texts strings, booleans booleans, whole
// numbers integers (unsigned 64-bit values kept exact), other numbers reals. Null members of an
// object are left out.
std::string toXmlPlist(const nlohmann::json& value);

// Writes all of `text` to `fd`, finishing a write cut short by a signal; gives up silently when the
// reader has gone, as a tool's answer then has nobody to reach.
void writeAll(int fd, const std::string& text);

}  // namespace tarnwell::simtool
