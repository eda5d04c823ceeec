#pragma once

// Helpers shared by the readers behind SysTree (sysfs, mounts, FUSE servers, swaps, the loop
// allow-list, system storage); not part of the tools' interface.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "linux/SysTree.h"

namespace tarnwell::linuxtool::detail {

template <typename Number>
std::optional<Number> number(const std::optional<std::string>& text)
{
    if (!text || text->empty()) {
        return std::nullopt;
    }
    Number value{};
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

inline bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return text.starts_with(p); });
}

// Every block device under `sys`/class/block: whole disks first in sysfs order, then their
// partitions (SysBlockDevices.cpp).
std::vector<BlockInfo> readBlockDevices(const std::filesystem::path& sys);

// The mount table at `path` (SysMounts.cpp).
std::vector<MountEntry> readMounts(const std::filesystem::path& path);

// The value of one option in a comma-separated list ("lowerdir=/a:/b,upperdir=/u").
std::optional<std::string> optionValue(const std::string& options, std::string_view key);

// The fields of one /proc/PID/fdinfo/N file that matter here:
//   pos:	0
//   flags:	0100002
//   mnt_id:	29
//   ino:	5
//   fuse_connection:	41        (a /dev/fuse descriptor, Linux 6.x)
// The kernel writes it from the open file alone, without asking the file's file system.
struct FdInfo {
    std::optional<int> mountID;
    std::optional<unsigned> connection;
};
FdInfo parseFdInfo(std::string_view text);

// The mount ids of a mountinfo table ("36 35 0:52 / /dev/shm/x rw - fuse.x …"), and which of
// them are FUSE mounts: the first field, and the file-system type after the " - " separator.
struct MountIDs {
    std::set<int> all;
    std::set<int> fuse;
};
MountIDs parseMountIDs(std::string_view text);

}  // namespace tarnwell::linuxtool::detail
