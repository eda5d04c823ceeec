#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// What an image holds, as far as its first bytes tell: an ISO 9660 volume's name, the partition
// map (MBR or GPT) and its partitions with their types, and the file system and label of each
// partition that starts within those bytes. For the review, so that the person writing it sees
// what they are about to put on the drive. Pure functions over bytes; Qt-free.
namespace tarnwell::image {

// How many of the image's first bytes the description reads.
inline constexpr std::size_t kInspectBytes = 16 << 20;

// One line a thing it found, e.g. "ISO 9660 volume \"Debian 12 amd64\"", "MBR partition map with
// 2 partitions", "Partition 1: FAT32 \"bootfs\" · 268.4 MB". Empty when nothing is recognised.
// `imageBytes` is the whole image's size (the head may be shorter).
std::vector<std::string> describeImage(std::span<const std::uint8_t> head, std::int64_t imageBytes);

}  // namespace tarnwell::image
