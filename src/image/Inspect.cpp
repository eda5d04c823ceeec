/*
 * Describes in lines of text what the first bytes of an image hold: an ISO 9660 volume, a GPT or
 * MBR partition map, or a bare file system. An ISO line is kept while the search goes on to the
 * maps, since one image can carry both. GPT is tried before MBR, and a file system on the whole
 * image is named only when nothing else was found. Offsets and labels come from the image itself,
 * so offsets are compared with the head's size before use and labels are escaped before display.
 */
#include "image/Inspect.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "model/Presentation.h"
#include "model/Records.h"
#include "model/Text.h"

namespace tarnwell::image {

namespace {

// Does no bounds check: the caller must make sure that `at + width` lies within the bytes, and
// `width` may be at most 8.
std::uint64_t little(std::span<const std::uint8_t> bytes, std::size_t at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    }
    return value;
}

// Text that would run past the end counts as absent, so this may be asked about offsets beyond a
// short head.
bool has(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text)
{
    return at + text.size() <= bytes.size() &&
           std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// A fixed-width label field: trailing blanks and NULs dropped, shown as plain text.
std::string field(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width)
{
    if (at + width > bytes.size()) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(bytes.data() + at), width);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
        text.pop_back();
    }
    if (const auto nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    // Bytes from a file: not necessarily UTF-8, never markup or control characters.
    return escapeControls(lossyUTF8(text));
}

// FAT tools write "NO NAME" for a volume without a label, so it is treated like an empty one. The
// field's padding must already be gone for the comparison to match.
std::string quoted(const std::string& label)
{
    return label.empty() || label == "NO NAME" ? std::string() : " \"" + label + "\"";
}

// The file system that starts at `at`, with its label, when the head holds enough of it.
std::optional<std::string> fileSystemAt(std::span<const std::uint8_t> bytes, std::size_t at)
{
    // Subtracting after the first test keeps a huge `at` from wrapping around. The 2048 bytes
    // cover every unchecked read below, the furthest being the ext superblock's fields after byte
    // 1024.
    if (at > bytes.size() || bytes.size() - at < 2048) {
        return std::nullopt;
    }
    const auto volume = bytes.subspan(at);
    if (has(volume, 3, "EXFAT   ")) {
        return "exFAT";
    }
    if (has(volume, 3, "NTFS    ")) {
        return "NTFS";
    }
    // FAT32 has a longer parameter block than FAT12 and FAT16, so its label and type text sit at
    // 71 and 82 instead of 43 and 54.
    if (little(volume, 510, 2) == 0xAA55 && has(volume, 82, "FAT32   ")) {
        return "FAT32" + quoted(field(volume, 71, 11));
    }
    if (little(volume, 510, 2) == 0xAA55 && (has(volume, 54, "FAT16   ") || has(volume, 54, "FAT12   "))) {
        return field(volume, 54, 5) + quoted(field(volume, 43, 11));
    }
    // ext2, ext3 and ext4 share this magic number, so feature bits tell them apart: extents mean
    // ext4, otherwise a journal means ext3, and neither means ext2.
    if (little(volume, 1024 + 56, 2) == 0xEF53) {
        const std::uint64_t incompat = little(volume, 1024 + 96, 4);
        const char* kind = (incompat & 0x40) != 0 ? "ext4" : (little(volume, 1024 + 92, 4) & 4) != 0 ? "ext3" : "ext2";
        return kind + quoted(field(volume, 1024 + 120, 16));
    }
    // This superblock lies 64 KiB in, far beyond the 2048 bytes assured above; has() answers false
    // when the head ends earlier.
    if (has(volume, 65536 + 64, "_BHRfS_M")) {
        return "Btrfs";
    }
    return std::nullopt;
}

std::string mbrType(std::uint8_t type)
{
    switch (type) {
        case 0x01: case 0x04: case 0x06: case 0x0E: return "FAT16 partition";
        case 0x0B: case 0x0C: return "FAT32 partition";
        case 0x07: return "NTFS or exFAT partition";
        case 0x82: return "Linux swap partition";
        case 0x83: return "Linux filesystem partition";
        case 0x8E: return "Linux LVM partition";
        case 0xEF: return "EFI system partition";
        case 0x05: case 0x0F: return "Extended partition";
        default: break;
    }
    // An unlisted type is shown as two hex digits: 0xA5 gives "Type 0xA5 partition".
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return std::string("Type 0x") + kDigits[type >> 4] + kDigits[type & 15] + " partition";
}

// A GPT type GUID in its usual text form, upper case.
std::string guidText(std::span<const std::uint8_t> bytes, std::size_t at)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // The first three groups of a GUID are stored low byte first and the rest in reading order; -1
    // marks a hyphen. Stored bytes 28 73 2A C1 therefore print as C12A7328.
    static constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    std::string text;
    for (const int i : kOrder) {
        if (i < 0) {
            text.push_back('-');
            continue;
        }
        const std::uint8_t byte = bytes[at + static_cast<std::size_t>(i)];
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

std::string gptType(const std::string& guid)
{
    struct Known {
        std::string_view guid;
        std::string_view title;
    };
    static constexpr std::array<Known, 7> kKnown{{
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI system partition"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data partition"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem partition"},
        {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root partition (x86-64)"},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap partition"},
        {"21686148-6449-6E6F-744E-656564454649", "BIOS boot partition"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved partition"},
    }};
    // The comparison is exact, so entries in the table must be upper case, as guidText writes
    // them.
    for (const Known& known : kKnown) {
        if (guid == known.guid) {
            return std::string(known.title);
        }
    }
    return "Partition type " + guid;
}

// A recognised file system replaces the whole type text, including a GPT name appended to it.
std::string partitionLine(int number, const std::string& type, std::optional<std::string> fs,
                          std::int64_t bytes)
{
    return "Partition " + std::to_string(number) + ": " + fs.value_or(type) + " \u00B7 " +
           diskSize(bytes);
}

}  // namespace

std::vector<std::string> describeImage(std::span<const std::uint8_t> head, std::int64_t imageBytes)
{
    std::vector<std::string> lines;
    // The volume descriptor starts at 32768 (sector 16 of 2048 bytes), with its identifier one
    // byte in and the volume name at byte 40.
    if (has(head, 32769, "CD001")) {
        const std::string name = field(head, 32768 + 40, 32);
        lines.push_back("ISO 9660 volume" + (name.empty() ? std::string() : " \"" + name + "\""));
    }
    // The size test must come first because little() does not check bounds. Without the boot
    // signature neither kind of map is looked for.
    if (head.size() < 512 || little(head, 510, 2) != 0xAA55) {
        if (lines.empty()) {
            if (const auto fs = fileSystemAt(head, 0)) {
                lines.push_back(*fs + " file system on the whole image");
            }
        }
        return lines;
    }
    // A GPT behind its protective MBR, at sector 1 of 512 or 4096 bytes.
    for (const std::size_t sector : {std::size_t{512}, std::size_t{4096}}) {
        // The header's fields run to byte 92 of its sector; a head cut short within them (an
        // image of a few hundred bytes) holds no map to read.
        if (!has(head, sector, "EFI PART") || head.size() < sector + 92) {
            continue;
        }
        // The sector number is bounded before it is multiplied. In a 64 KiB head with 512-byte
        // sectors, 2 gives offset 1024, while anything above 128 gives UINT64_MAX, which ends the
        // loop below at once.
        const std::uint64_t entriesLBA = little(head, sector + 72, 8);
        const std::uint64_t entriesAt =
            entriesLBA <= head.size() / sector ? entriesLBA * sector : UINT64_MAX;
        // The cap keeps a count taken from the file from producing an endless list.
        const std::uint64_t count = std::min<std::uint64_t>(little(head, sector + 80, 4), 256);
        const std::uint64_t size = little(head, sector + 84, 4);
        std::vector<std::string> partitions;
        // The fields read below fill 128 bytes, the name ending at 56 + 72. Testing the size first
        // also keeps a zero from reaching the division.
        for (std::uint64_t i = 0; size >= 128 && i < count; ++i) {
            // Offsets from the file: compared without sums that could wrap around.
            if (entriesAt > head.size() || i > (head.size() - entriesAt) / size) {
                break;
            }
            const std::uint64_t at = entriesAt + i * size;
            // The check above ensures that `at` is no greater than the head's size, so this
            // subtraction cannot wrap.
            if (head.size() - at < 128) {
                break;
            }
            // An all-zero type GUID marks an unused slot. It is skipped, yet later partitions keep
            // their slot numbers.
            bool used = false;
            for (std::size_t b = 0; b < 16; ++b) {
                used = used || head[at + b] != 0;
            }
            if (!used) {
                continue;
            }
            const std::uint64_t first = little(head, at + 32, 8);
            const std::uint64_t last = little(head, at + 40, 8);
            std::string name;
            // The name is up to 36 UTF-16 units, ended early by a zero; each unit outside ASCII
            // becomes a question mark.
            for (std::size_t c = 0; c < 36; ++c) {
                const auto unit = static_cast<std::uint16_t>(little(head, at + 56 + 2 * c, 2));
                if (unit == 0) {
                    break;
                }
                name.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
            }
            // A name from the file: never a control character (an escape sequence) in the text.
            name = escapeControls(name);
            std::string type = gptType(guidText(head, at));
            if (!name.empty()) {
                type += " \"" + name + "\"";
            }
            // The last sector is inclusive, hence the + 1: sectors 2048 to 4095 of 512 bytes make
            // 1,048,576 bytes. A partition that starts beyond the head is described by its type
            // alone.
            partitions.push_back(partitionLine(
                static_cast<int>(i + 1), type,
                first < head.size() / sector ? fileSystemAt(head, first * sector) : std::nullopt,
                static_cast<std::int64_t>((last - first + 1) * sector)));
        }
        lines.push_back("GPT partition map with " + std::to_string(partitions.size()) +
                        (partitions.size() == 1 ? " partition" : " partitions"));
        lines.insert(lines.end(), partitions.begin(), partitions.end());
        // Returning here keeps the protective MBR's placeholder entry from being listed as a
        // partition.
        return lines;
    }
    // Four 16-byte entries fill bytes 446 to 509, within the 512 bytes checked above. Partitions
    // nested in an extended one are not followed.
    std::vector<std::string> partitions;
    for (int i = 0; i < 4; ++i) {
        const std::size_t at = 446 + static_cast<std::size_t>(i) * 16;
        const std::uint8_t type = head[at + 4];
        const std::uint64_t first = little(head, at + 8, 4);
        const std::uint64_t sectors = little(head, at + 12, 4);
        if (type == 0 || sectors == 0) {
            continue;
        }
        // Both values are 32-bit, so multiplying them by 512 in 64 bits cannot overflow: 524288
        // sectors make 268,435,456 bytes.
        partitions.push_back(partitionLine(
            i + 1, mbrType(type),
            first < head.size() / 512 ? fileSystemAt(head, first * 512) : std::nullopt,
            static_cast<std::int64_t>(sectors * 512)));
    }
    if (!partitions.empty()) {
        lines.push_back("MBR partition map with " + std::to_string(partitions.size()) +
                        (partitions.size() == 1 ? " partition" : " partitions"));
        lines.insert(lines.end(), partitions.begin(), partitions.end());
    } else if (lines.empty()) {
        // A bare FAT volume's boot sector ends in the same signature as an MBR, so a table with no
        // used entries leads to a look for a file system at the start.
        if (const auto fs = fileSystemAt(head, 0)) {
            lines.push_back(*fs + " file system on the whole image");
        }
    }
    (void)imageBytes;
    return lines;
}

}  // namespace tarnwell::image
