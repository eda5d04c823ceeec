#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "catalog/DiskCatalog.h"

// Typed reads of single property-list nodes, shared by the catalog's sources. Each answers
// "absent" for a missing node or a node of another type, never throws for a type mismatch.
namespace tarnwell::DiskCatalog::detail {

// The text of a string node as valid UTF-8: ill-formed bytes are replaced by U+FFFD.
std::optional<std::string> text(plist_t node);
// The bytes of a string node as the tool wrote them, for a path that is probed on this machine
// and never shown.
std::optional<std::string> bytes(plist_t node);
// The value of a number node as a signed 64-bit integer: integers as stored (the library keeps
// every integer as unsigned 64 bits, so a negative one comes back in two's complement and is read
// back by cast), reals only when they hold an integral value inside the signed 64-bit range.
std::optional<std::int64_t> number(plist_t node);
// A copy of a dictionary node.
std::optional<Dict> dictionary(plist_t node);
// Copies of the elements of an array whose elements are all dictionaries.
std::optional<std::vector<Dict>> dictionaries(plist_t node);
// The elements of an array whose elements are all strings.
std::optional<std::vector<std::string>> texts(plist_t node);

}  // namespace tarnwell::DiskCatalog::detail
