#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/Records.h"

// The JSON form of the records that cross between the window process and the worker: compact,
// members in a fixed order, absent optionals left out, every integer exact over its whole range.
namespace tarnwell::wire {

// A message that cannot be read: missing required member, wrong JSON type, integer out of range,
// unknown enumeration string, or text that is not one JSON object.
class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string encode(const DiskPlan& plan);
std::string encode(const DiskIdentity& value);
std::string encode(const VolumeIdentity& value);
std::string encode(const VolumeSnapshot& value);
std::string encode(const UnreadableRange& value);
std::string encode(const DiskResult& value);
// Also throws WireError when a progress or time left is not finite: JSON has no such number.
std::string encode(const OperationEvent& event);

// Each throws WireError.
DiskPlan decodePlan(std::string_view json);
DiskIdentity decodeDiskIdentity(std::string_view json);
VolumeIdentity decodeVolumeIdentity(std::string_view json);
VolumeSnapshot decodeVolumeSnapshot(std::string_view json);
UnreadableRange decodeUnreadableRange(std::string_view json);
DiskResult decodeResult(std::string_view json);
OperationEvent decodeEvent(std::string_view json);

// RFC 4648 standard alphabet with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict: any character outside the alphabet (white space included) or bad padding gives absent.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tarnwell::wire
