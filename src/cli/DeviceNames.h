#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "model/Records.h"

// The names a person gives a drive or volume on the command line: diskN and diskNsM, the device
// node (/dev/sdb, /dev/sdb1, /dev/mmcblk0p1), the kernel's name alone (sdb) or a link to the node
// (/dev/disk/by-id/usb-…). Each is turned into the diskN or diskNsM it names among the listed
// drives. Pure apart from the link resolution it is given.
namespace tarnwell::cli {

// Whether `text` may name a device at all (checked before anything is listed): a diskN or
// diskNsM name, a path, or a kernel name of letters and digits.
bool mayNameDevice(const std::string& text);

// The drive or volume (`volume` set: a diskNsM) that `text` names among `drives`, or why none
// does, as a sentence. `resolve` turns a path into the node it stands for (following links); it
// returns the path itself when it cannot.
struct NameProblem {
    std::string message;
    bool usage = false;  // a drive was named where a volume is meant, or the other way round
};
std::variant<std::string, NameProblem> resolveDeviceName(
    const std::string& text, bool volume, const std::vector<Drive>& drives,
    const std::function<std::string(const std::string&)>& resolve);

// The real resolution: the canonical path when the path exists, else the path as given.
std::string canonicalNode(const std::string& path);

}  // namespace tarnwell::cli
