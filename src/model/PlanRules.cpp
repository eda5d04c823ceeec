#include "model/PlanRules.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tarnwell {
namespace {

constexpr std::int64_t kTwoTiB = std::int64_t{1} << 41;
// 2^32 sectors is one more than a 32-bit sector field of an MBR entry can hold.
constexpr std::int64_t kMbrSectorLimit = std::int64_t{1} << 32;

struct ClusterLimits {
    std::int64_t largestUnit;
    std::int64_t minCount;
    std::int64_t maxCount;
};

constexpr ClusterLimits limits(FileSystem fs)
{
    return fs == FileSystem::fat32 ? ClusterLimits{32'768, 66'000, 268'000'000}
                                   : ClusterLimits{33'554'432, 128, 4'290'000'000};
}

struct Recommendation {
    FileSystem fs;
    std::int64_t below;  // 0: no bound
    std::int64_t unit;
};

// Searched top to bottom; the first row of the file system whose bound lies above the size wins.
constexpr std::array<Recommendation, 7> kRecommendations{{
    {FileSystem::fat32, 8'589'934'592, 4'096},
    {FileSystem::fat32, 17'179'869'184, 8'192},
    {FileSystem::fat32, 34'359'738'368, 16'384},
    {FileSystem::fat32, 0, 32'768},
    {FileSystem::exfat, 268'435'456, 4'096},
    {FileSystem::exfat, 34'359'738'368, 32'768},
    {FileSystem::exfat, 0, 131'072},
}};

constexpr std::string_view kLabelCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _-";
constexpr std::size_t kLabelMaxBytes = 11;

bool isWhitespace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool labelAllowed(std::string_view label)
{
    if (label.empty() || label.size() > kLabelMaxBytes) {
        return false;
    }
    // Byte by byte: every byte of a multi-byte UTF-8 character lies outside the allowed set.
    if (label.find_first_not_of(kLabelCharacters) != std::string_view::npos) {
        return false;
    }
    if (isWhitespace(label.front()) || isWhitespace(label.back())) {
        return false;
    }
    return label.front() != '-';
}

}  // namespace

std::vector<std::int64_t> clusters(FileSystem fs, std::int64_t bytes, std::int64_t sectorBytes)
{
    std::vector<std::int64_t> allowed;
    if (bytes <= 0) {
        return allowed;
    }
    const ClusterLimits limit = limits(fs);
    for (int shift = 9; shift <= 25; ++shift) {
        const std::int64_t candidate = std::int64_t{1} << shift;
        const std::int64_t count = bytes / candidate;
        if (candidate >= sectorBytes && candidate <= limit.largestUnit && count >= limit.minCount &&
            count <= limit.maxCount) {
            allowed.push_back(candidate);
        }
    }
    return allowed;
}

bool fitsFileSystem(FileSystem fs, std::int64_t bytes, std::int64_t sectorBytes)
{
    // The exFAT formatters align the cluster heap to 1 MiB and refuse volumes of less than
    // about 3 MiB, whatever the allocation unit.
    constexpr std::int64_t kSmallestExfat = 4'194'304;
    if (fs == FileSystem::exfat && bytes < kSmallestExfat) {
        return false;
    }
    return !(fs == FileSystem::fat32 && bytes > kTwoTiB) && !clusters(fs, bytes, sectorBytes).empty();
}

std::int64_t recommendedCluster(FileSystem fs, std::int64_t bytes, std::int64_t sectorBytes)
{
    for (const auto& row : kRecommendations) {
        if (row.fs == fs && (row.below == 0 || bytes < row.below)) {
            return std::max(row.unit, sectorBytes);
        }
    }
    return sectorBytes;  // unreachable: every file system has an unbounded last row
}

bool matches(FileSystem fs, std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (fs == FileSystem::fat32) {
        return lower.find("fat32") != std::string::npos;
    }
    return lower == "exfat";
}

void DiskPlan::validateSettings(std::int64_t dataBytes) const
{
    if (!labelAllowed(label)) {
        raise(DiskIssue::label);
    }
    if (fileSystem == FileSystem::fat32 && dataBytes > kTwoTiB) {
        raise(DiskIssue::fat32TooLarge);
    }
    const auto allowed = clusters(fileSystem, dataBytes, disk.sectorBytes);
    // No unit gives the file system its least cluster count: the area is too small for it,
    // whichever unit was chosen.
    if (allowed.empty()) {
        raise(DiskIssue::tooSmall);
    }
    if (cluster && std::find(allowed.begin(), allowed.end(), *cluster) == allowed.end()) {
        raise(DiskIssue::cluster);
    }
}

void DiskPlan::validate(const Drive& drive) const
{
    if (disk != drive.identity) {
        raise(DiskIssue::changed);
    }
    if (action == DiskAction::eject) {
        // Unmounting and powering off change no data, but a drive that holds the running system
        // (or its boot or recovery storage) is never taken away from it.
        if (drive.isProtected) {
            raise(DiskIssue::protectedDisk);
        }
        return;
    }
    if (!writes(action)) {
        return;
    }
    if (drive.isProtected) {
        raise(DiskIssue::protectedDisk);
    }
    if (!drive.writable) {
        raise(DiskIssue::writeProtected);
    }

    if (erasesDisk(action)) {
        if (volume) {
            raise(DiskIssue::confirmation);
        }
        if (confirmation != drive.confirmation()) {
            raise(DiskIssue::confirmation);
        }
        std::vector<VolumeSnapshot> current;
        current.reserve(drive.volumes.size());
        for (const auto& v : drive.volumes) {
            current.push_back(v.snapshot());
        }
        std::stable_sort(
            current.begin(), current.end(),
            [](const VolumeSnapshot& a, const VolumeSnapshot& b) { return a.id < b.id; });
        if (affectedDevices != current) {
            raise(DiskIssue::confirmation);
        }
        if (action == DiskAction::writeImage) {
            // The image as the caller measured it; the worker refuses any byte past that size.
            if (!image || image->bytes < 1 ||
                (image->mappedBytes &&
                 (*image->mappedBytes < 0 || *image->mappedBytes > image->bytes))) {
                raise(DiskIssue::imageRead);
            }
            if (image->bytes > disk.bytes) {
                raise(DiskIssue::imageTooLarge);
            }
            return;
        }
        if (scheme == PartitionScheme::mbr) {
            // A drive without a usable sector size has no layout to check against; dividing by it
            // would crash rather than refuse.
            if (disk.sectorBytes <= 0) {
                raise(DiskIssue::invalidDevice);
            }
            if (disk.bytes / disk.sectorBytes >= kMbrSectorLimit) {
                raise(DiskIssue::mbrTooLarge);
            }
        }
        const std::int64_t estimate = resetDataEstimate(drive.gptReserveBytes);
        if (action == DiskAction::check && autoFileSystem &&
            !fitsFileSystem(fileSystem, estimate, disk.sectorBytes)) {
            // The worker picks what fits once it knows the real size; the label still counts.
            DiskPlan other = *this;
            other.fileSystem = fileSystem == FileSystem::fat32 ? FileSystem::exfat : FileSystem::fat32;
            other.cluster.reset();
            other.validateSettings(estimate);
            return;
        }
        validateSettings(estimate);
        return;
    }

    // format and repair
    const Volume* found = nullptr;
    if (volume) {
        for (const auto& v : drive.volumes) {
            const auto target = v.target();
            if (target && *target == *volume) {
                found = &v;
                break;
            }
        }
    }
    if (found == nullptr) {
        raise(DiskIssue::changed);
    }
    if (!found->writableMedia) {
        raise(DiskIssue::writeProtected);
    }
    if (action == DiskAction::repair) {
        if (!matches(FileSystem::fat32, found->fileSystem)) {
            raise(DiskIssue::notFat32);
        }
        return;
    }
    validateSettings(volume->bytes);
}

}  // namespace tarnwell
