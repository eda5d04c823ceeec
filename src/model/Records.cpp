/*
 * Turns enumeration cases into their shared display and wire text and back, classifies actions,
 * and derives identities, sizes and confirmation text from disk records. Each table is read two
 * ways: rawValue indexes it through lookup, and the FromRaw functions search it through reverse,
 * so an edited string changes what is shown, sent and accepted together. Volume::target depends on
 * isDataPartition before it builds an identity, and resetDataEstimate takes its reserve from
 * reserveBytes. The functions keep no mutable state, so they need no call order.
 */
#include "model/Records.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "model/System.h"

namespace tarnwell {
namespace {

// Linux has no single system prompt to name: the administrator right comes from whichever polkit
// agent the desktop runs.
#if defined(__APPLE__)
constexpr std::string_view kAuthorizationStage =
    "Waiting for " TARNWELL_SYSTEM_NAME " authorization";
#else
// This text is row 0 of kDiskStageRaw, so the wire form of DiskStage::authorization differs
// between Apple and other builds.
constexpr std::string_view kAuthorizationStage = "Waiting for administrator authorization";
#endif

// One table per enumeration: row i holds the raw value (title and wire form) of case i.
constexpr std::array<std::string_view, 9> kDiskActionRaw{
    "Read scan",      "Format volume", "Reset partitions", "Repair FAT32",
    "Capacity check", "Read SMART",    "Eject",           "Write image",   "Save image"};
constexpr std::array<std::string_view, 2> kFileSystemRaw{"FAT32", "exFAT"};
constexpr std::array<std::string_view, 2> kPartitionSchemeRaw{"MBR", "GPT"};
constexpr std::array<std::string_view, 14> kDiskStageRaw{
    kAuthorizationStage,      "Checking the selected device",
    "Unmounting volume",      "Rebuilding partition map",
    "Writing file system",    "Repairing FAT32",
    "Mounting volume",        "Verifying volume",
    "Reading physical drive", "Checking capacity",
    "Powering off drive",     "Writing image",
    "Verifying image",        "Saving image",
};

// These checks tie the table's length to the enumeration's last case, so a case added at the end
// without a row stops the build. They don't see order: two swapped rows still compile and give
// wrong titles and wire text.
static_assert(kDiskActionRaw.size() == kAllDiskActions.size() &&
              static_cast<std::size_t>(DiskAction::saveImage) + 1 == kDiskActionRaw.size());
static_assert(kFileSystemRaw.size() == kAllFileSystems.size() &&
              static_cast<std::size_t>(FileSystem::exfat) + 1 == kFileSystemRaw.size());
static_assert(kPartitionSchemeRaw.size() == kAllPartitionSchemes.size() &&
              static_cast<std::size_t>(PartitionScheme::gpt) + 1 == kPartitionSchemeRaw.size());
// DiskStage has no array of its cases to compare with, so only the last case's index guards the
// length.
static_assert(static_cast<std::size_t>(DiskStage::savingImage) + 1 == kDiskStageRaw.size());

template <typename Enum, std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, Enum value)
{
    // at() throws std::out_of_range for a number cast to the enumeration beyond its cases, where
    // plain indexing would read past the table.
    return table.at(static_cast<std::size_t>(value));
}

template <typename Enum, std::size_t N>
std::optional<Enum> reverse(const std::array<std::string_view, N>& table, std::string_view raw)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == raw) {
            // The index converts straight to a case because the enumerations count from 0 without
            // gaps. Two equal rows would make the later case unreachable here.
            return static_cast<Enum>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(DiskAction value)
{
    return lookup(kDiskActionRaw, value);
}
std::string_view rawValue(FileSystem value)
{
    return lookup(kFileSystemRaw, value);
}
std::string_view rawValue(PartitionScheme value)
{
    return lookup(kPartitionSchemeRaw, value);
}
std::string_view rawValue(DiskStage value)
{
    return lookup(kDiskStageRaw, value);
}

std::optional<DiskAction> diskActionFromRaw(std::string_view raw)
{
    return reverse<DiskAction>(kDiskActionRaw, raw);
}
std::optional<FileSystem> fileSystemFromRaw(std::string_view raw)
{
    return reverse<FileSystem>(kFileSystemRaw, raw);
}
std::optional<PartitionScheme> partitionSchemeFromRaw(std::string_view raw)
{
    return reverse<PartitionScheme>(kPartitionSchemeRaw, raw);
}
std::optional<DiskStage> diskStageFromRaw(std::string_view raw)
{
    return reverse<DiskStage>(kDiskStageRaw, raw);
}

bool writes(DiskAction action)
{
    // Lists the actions that don't write, so a newly added action counts as writing until it is
    // named here.
    return action != DiskAction::scan && action != DiskAction::smart &&
           action != DiskAction::eject && action != DiskAction::saveImage;
}

bool erasesDisk(DiskAction action)
{
    // Here the default is the reverse: a new erasing action must be added by hand. Format writes
    // but is left out.
    return action == DiskAction::reset || action == DiskAction::check ||
           action == DiskAction::writeImage;
}

bool movesImage(DiskAction action)
{
    return action == DiskAction::writeImage || action == DiskAction::saveImage;
}

bool Volume::isDataPartition() const
{
    // The two has_value() tests are also what lets target() dereference both fields. The content
    // must match a listed type exactly, including case.
    return offset.has_value() && registryID.has_value() && !isProtected &&
           std::find(kDataPartitionContents.begin(), kDataPartitionContents.end(), content) !=
               kDataPartitionContents.end();
}

std::optional<VolumeIdentity> Volume::target() const
{
    if (!isDataPartition()) {
        return std::nullopt;
    }
    return VolumeIdentity{id, *registryID, bytes, *offset};
}

VolumeSnapshot Volume::snapshot() const
{
    // Unlike target(), this works for protected and non-data volumes too, and absent fields stay
    // absent.
    return VolumeSnapshot{id, registryID, bytes, offset, content};
}

std::string sizeArgument(std::int64_t bytes)
{
    return std::to_string(bytes) + "B";
}

std::optional<std::int64_t> sizeFromArgument(std::string_view text)
{
    // Twenty characters are the 19 digits of the largest int64 plus "B". Refusing a leading zero
    // rules out "0B" and gives each count a single spelling.
    if (text.size() < 2 || text.size() > 20 || text.back() != 'B' || text.front() == '0') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text.substr(0, text.size() - 1)) {
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With value at
        // 922337203685477580, digit 7 passes and reaches the maximum exactly, while digit 8 lowers
        // the limit to 922337203685477579 and is refused.
        if (digit < 0 || digit > 9 ||
            value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::string Drive::confirmation() const
{
    return "ERASE " + identity.bsd;
}

std::int64_t reserveBytes(PartitionScheme scheme, std::int64_t gptReserveBytes)
{
    return scheme == PartitionScheme::mbr ? kMbrReserveBytes : gptReserveBytes;
}

std::int64_t DiskPlan::resetDataEstimate(std::int64_t gptReserveBytes) const
{
    // A plan read from the wire may carry any signed size; clamp instead of overflowing.
    const std::int64_t reserve = reserveBytes(scheme, gptReserveBytes);
    // The sum can't overflow as long as the reserve isn't negative. A disk smaller than its
    // reserve yields a negative estimate: 1,000,000 bytes under MBR gives -1,097,152.
    if (disk.bytes < std::numeric_limits<std::int64_t>::min() + reserve) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return disk.bytes - reserve;
}

std::string diskSize(std::int64_t bytes)
{
    // Magnitude as unsigned so that the most negative count has a value too.
    const bool negative = bytes < 0;
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(bytes)
                                             : static_cast<std::uint64_t>(bytes);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) {
        return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
    }

    constexpr std::array<std::string_view, 6> kUnits{"KB", "MB", "GB", "TB", "PB", "EB"};
    std::size_t unitIndex = 0;
    std::uint64_t unit = 1000;
    // For 7,800,000,000 the quotient falls from 7,800,000 to 7,800 to 7, stopping at GB; the
    // tenths then come to 70 + 8 = 78, shown as "7.8 GB". The bound on unitIndex stops at EB,
    // before unit could overflow.
    while (unitIndex + 1 < kUnits.size() && magnitude / unit >= 1000) {
        unit *= 1000;
        ++unitIndex;
    }
    // Tenths of the unit, rounded half up, in integers so that no count is misrounded. The
    // remainder is below 10^18, so ten times it still fits.
    std::uint64_t tenths = (magnitude / unit) * 10 + ((magnitude % unit) * 10 + unit / 2) / unit;
    if (tenths >= 10000 && unitIndex + 1 < kUnits.size()) {
        // 999.95 KB and up round to 1000.0: show the next unit instead.
        ++unitIndex;
        unit *= 1000;
        // Recomputed from the full magnitude, not from the rounded tenths: 999,950 gave 10000 in
        // KB and now gives 10, shown as "1 MB".
        tenths = (magnitude / unit) * 10 + ((magnitude % unit) * 10 + unit / 2) / unit;
    }
    std::string text = sign + std::to_string(tenths / 10);
    // A zero tenth is dropped, so 160 tenths read "16 GB" and not "16.0 GB".
    if (tenths % 10 != 0) {
        text += '.';
        text += static_cast<char>('0' + tenths % 10);
    }
    text += ' ';
    text += kUnits[unitIndex];
    return text;
}

}  // namespace tarnwell

std::size_t std::hash<tarnwell::DiskIdentity>::operator()(
    const tarnwell::DiskIdentity& identity) const noexcept
{
    // Boost-style mixing; collisions only cost speed, equality still decides.
    std::size_t seed = std::hash<std::string>{}(identity.bsd);
    const auto mix = [&seed](std::size_t value) {
        // The shifted seed makes the result depend on the order of the calls, so swapping the
        // values of bytes and sectorBytes normally changes the hash.
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<std::uint64_t>{}(identity.registryID));
    mix(std::hash<std::int64_t>{}(identity.bytes));
    mix(std::hash<std::int64_t>{}(identity.sectorBytes));
    return seed;
}
