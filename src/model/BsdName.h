#pragma once

#include <string_view>

namespace tarnwell {

// The one grammar of device names: "disk[0-9]+" for a whole disk (whole set), and
// "disk[0-9]+(s[0-9]+)*" otherwise (whole-disk names included), matched against the entire text.
// The catalog knows it as DiskCatalog::validBSD; the simulated world names its devices by it.
bool validBSD(std::string_view name, bool whole);

// Orders whole-disk names by their number, of any length: disk9 before disk10, disk41 before
// disk52, and disk007 as disk7. Names of other forms compare as text after the whole-disk ones.
bool diskNumberLess(std::string_view a, std::string_view b);

}  // namespace tarnwell
