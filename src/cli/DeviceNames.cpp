/*
 * Turns what a user types for a drive or volume into a diskN or diskNsM name. One function judges
 * the text alone; the other keeps a name already in that form without looking it up, or resolves
 * the text to a node and compares it with the resolved node of the listed drives in turn. Whether
 * a drive or a volume was wanted is checked only once a name is found, so a wrong kind gets its
 * own message. No state is kept between calls.
 */
#include "cli/DeviceNames.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "model/BsdName.h"

namespace tarnwell::cli {

namespace {

bool digits(std::string_view text)
{
    // Nine digits at most keep the number below 1,000,000,000, which fits a 32-bit int. The cast
    // is needed because isdigit is undefined for negative char values.
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The partition number `node` has on the disk whose node is `diskNode`: "/dev/sdb1" on
// "/dev/sdb" is 1, "/dev/mmcblk0p2" on "/dev/mmcblk0" is 2. Absent when it is not one of its.
std::optional<std::string> partitionOf(const std::string& node, const std::string& diskNode)
{
    // A shared prefix is not yet a match: "/dev/sdbb" passes here for "/dev/sdb", and the leftover
    // "b" is refused by the digit check below.
    if (diskNode.empty() || !node.starts_with(diskNode) || node.size() == diskNode.size()) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(node).substr(diskNode.size());
    // A disk whose name ends in a digit numbers its partitions after a "p".
    if (std::isdigit(static_cast<unsigned char>(diskNode.back())) != 0) {
        // "/dev/mmcblk02" on "/dev/mmcblk0" leaves "2" with no "p", so it is not taken for
        // partition 2.
        if (!rest.starts_with("p")) {
            return std::nullopt;
        }
        rest.remove_prefix(1);
    }
    // Refusing a leading zero leaves each partition one spelling: "1" passes, "0" and "01" do not.
    if (!digits(rest) || rest.front() == '0') {
        return std::nullopt;
    }
    return std::string(rest);
}

}  // namespace

bool mayNameDevice(const std::string& text)
{
    if (validBSD(text, false)) {
        return true;
    }
    if (text.starts_with("/")) {
        return text.size() > 1;
    }
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) != 0;
           });
}

std::variant<std::string, NameProblem> resolveDeviceName(
    const std::string& text, bool volume, const std::vector<Drive>& drives,
    const std::function<std::string(const std::string&)>& resolve)
{
    const char* const listHint = " 'tarnwell-cli list' shows the drives, their device nodes and volumes.";
    std::optional<std::string> name;
    if (validBSD(text, false)) {
        name = text;
    } else {
        const std::string node = resolve(text.starts_with("/") ? text : "/dev/" + text);
        for (const Drive& drive : drives) {
            if (!drive.devicePath) {
                continue;
            }
            // Both sides go through resolve, so a link matches whichever side it is on.
            if (resolve(*drive.devicePath) == node) {
                name = drive.identity.bsd;
                break;
            }
            if (const auto number = partitionOf(node, resolve(*drive.devicePath))) {
                name = drive.identity.bsd + "s" + *number;
                break;
            }
        }
        if (!name) {
            const std::string shown = node == text ? text : text + " (" + node + ")";
            return NameProblem{shown + " is not an external drive or one of its volumes." +
                                   listHint,
                               false};
        }
    }
    const bool whole = validBSD(*name, true);
    const std::string shown = *name == text ? text : text + " (" + *name + ")";
    if (volume && whole) {
        return NameProblem{shown + " is a whole drive; name one of its volumes, such as " + *name +
                               "s1.",
                           true};
    }
    if (!volume && !whole) {
        // The last 's' is the separator, since "disk" contains one too: "disk12s1" is cut to
        // "disk12".
        return NameProblem{shown + " is a volume; name its drive, such as " +
                               name->substr(0, name->rfind('s')) + ".",
                           true};
    }
    return *name;
}

std::string canonicalNode(const std::string& path)
{
    std::error_code error;
    // With an error code, canonical reports a missing path instead of throwing, and the path is
    // then returned as given.
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? path : real.string();
}

}  // namespace tarnwell::cli
