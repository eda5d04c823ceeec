#include "linux/PartitionMap.h"

#include <libfdisk/libfdisk.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "linux/SysTree.h"

namespace tarnwell::linuxtool {

namespace {

void partitionTable(int fd, int op, int number, std::int64_t start, std::int64_t length)
{
    blkpg_partition partition{};
    partition.start = start;
    partition.length = length;
    partition.pno = number;
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof partition;
    arg.data = &partition;
    if (::ioctl(fd, BLKPG, &arg) != 0) {
        throw ToolError(
            std::string(op == BLKPG_ADD_PARTITION ? "could not add" : "could not remove") +
            " partition " + std::to_string(number) + ": " + std::strerror(errno));
    }
}

constexpr std::int64_t kMiB = 1'048'576;

std::int64_t alignDown(std::int64_t value, std::int64_t step)
{
    return value / step * step;
}

}  // namespace

NewPartition placeDataPartition(std::int64_t diskBytes, std::int64_t sectorBytes,
                                const std::string& scheme, std::optional<std::int64_t> limit,
                                std::int64_t grain)
{
    const bool gpt = scheme == "GPT";
    if (sectorBytes <= 0 || diskBytes <= 0) {
        throw ToolError("the disk reports no usable size");
    }
    const std::int64_t diskEnd = alignDown(diskBytes, sectorBytes);
    // A GPT keeps a backup header and its 16 KiB of entries in the disk's last sectors.
    const std::int64_t backup = gpt ? sectorBytes + (16'384 + sectorBytes - 1) / sectorBytes *
                                                        sectorBytes
                                    : 0;
    const std::int64_t usableEnd = diskEnd - backup;
    const std::int64_t wanted = limit ? std::min(*limit, usableEnd) : usableEnd;
    const std::int64_t end = alignDown(wanted, kMiB);
    // A start the device's alignment moves past 1 MiB is taken only while the partition still
    // has all but 2 MiB of the disk (or the limit): what a reset and the capacity check demand.
    const std::int64_t reach = limit ? std::min(*limit, diskEnd) : diskEnd;
    const std::int64_t reserve = 2 * kMiB;
    std::int64_t start = kMiB;
    if (grain > kMiB && grain % sectorBytes == 0) {
        const std::int64_t aligned = (kMiB + grain - 1) / grain * grain;
        if (end - aligned >= reach - reserve) {
            start = aligned;
        }
    }
    if (end - start < kMiB || end > usableEnd || (limit && end > *limit) || start % sectorBytes != 0) {
        throw ToolError("no partition of at least 1 MiB fits between 1 MiB and " +
                        std::to_string(limit ? std::min(*limit, usableEnd) : usableEnd) +
                        " bytes of the disk");
    }
    return {start, end - start};
}

void removeKernelPartition(int fd, int number)
{
    partitionTable(fd, BLKPG_DEL_PARTITION, number, 0, 0);
}

void addKernelPartition(int fd, int number, std::int64_t start, std::int64_t bytes)
{
    partitionTable(fd, BLKPG_ADD_PARTITION, number, start, bytes);
}

void setDataType(const OpenDisk& disk, std::uint32_t number, const std::string& fileSystem)
{
    std::unique_ptr<fdisk_context, decltype(&fdisk_unref_context)> context(fdisk_new_context(),
                                                                           &fdisk_unref_context);
    if (!context || fdisk_assign_device_by_fd(context.get(), disk.fd, disk.node.c_str(), 0) != 0) {
        throw ToolError("could not read the partition map of " + disk.bsd);
    }
    if (!fdisk_is_label(context.get(), DOS)) {
        fdisk_deassign_device(context.get(), 1);
        return;
    }
    const unsigned wanted = fileSystem == "FAT32" ? 0x0C : 0x07;
    fdisk_partition* current = nullptr;
    if (number == 0 || fdisk_get_partition(context.get(), number - 1, &current) != 0 ||
        current == nullptr) {
        throw ToolError("could not find partition " + std::to_string(number) + " in the map of " +
                        disk.bsd);
    }
    const fdisk_parttype* type = fdisk_partition_get_type(current);
    const bool same = type != nullptr && fdisk_parttype_get_code(type) == wanted;
    fdisk_unref_partition(current);
    if (!same) {
        fdisk_parttype* newType =
            fdisk_label_get_parttype_from_code(fdisk_get_label(context.get(), nullptr), wanted);
        const int set = newType == nullptr
                            ? -1
                            : fdisk_set_partition_type(context.get(), number - 1, newType);
        fdisk_unref_parttype(newType);
        if (set != 0 || fdisk_write_disklabel(context.get()) != 0) {
            throw ToolError("could not set the type of partition " + std::to_string(number) +
                            " on " + disk.bsd + ": " + std::strerror(errno));
        }
    }
    fdisk_deassign_device(context.get(), 1);
    if (!same && ::fsync(disk.fd) != 0) {
        throw ToolError("could not write the partition map on " + disk.bsd + ": " +
                        std::strerror(errno));
    }
}

NewPartition writeMap(const OpenDisk& disk, const std::string& fileSystem,
                      const std::string& scheme, std::optional<std::int64_t> limit)
{
    std::unique_ptr<fdisk_context, decltype(&fdisk_unref_context)> context(fdisk_new_context(),
                                                                           &fdisk_unref_context);
    if (!context) {
        throw ToolError("could not read the partition map of " + disk.bsd);
    }
    if (fdisk_assign_device_by_fd(context.get(), disk.fd, disk.node.c_str(), 0) != 0) {
        // Taking the device, libfdisk looks for other signatures all over it, up to its end; a
        // drive that fails reads past its real size (a counterfeit) refuses that. The old map is
        // replaced whole anyway: take the device without the look.
        context.reset(fdisk_new_context());
        if (!context) {
            throw ToolError("could not read the partition map of " + disk.bsd);
        }
        fdisk_enable_listonly(context.get(), 1);
        const int assigned =
            fdisk_assign_device_by_fd(context.get(), disk.fd, disk.node.c_str(), 0);
        fdisk_enable_listonly(context.get(), 0);
        if (assigned != 0) {
            throw ToolError("could not read the partition map of " + disk.bsd);
        }
    }
    // Old signatures in the area of the new map would make the disk look like two things.
    fdisk_enable_wipe(context.get(), 1);
    const char* labelName = scheme == "GPT" ? "gpt" : "dos";
    if (fdisk_create_disklabel(context.get(), labelName) != 0) {
        throw ToolError("could not create the partition map on " + disk.bsd);
    }
    fdisk_label* label = fdisk_get_label(context.get(), labelName);
    fdisk_parttype* type =
        scheme == "GPT"
            ? fdisk_label_get_parttype_from_string(label, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")
            : fdisk_label_get_parttype_from_code(label, fileSystem == "FAT32" ? 0x0C : 0x07);
    std::unique_ptr<fdisk_partition, decltype(&fdisk_unref_partition)> partition(
        fdisk_new_partition(), &fdisk_unref_partition);
    if (type == nullptr || !partition) {
        throw ToolError("could not describe the new partition");
    }
    fdisk_partition_set_type(partition.get(), type);
    fdisk_unref_parttype(type);
    // Start and end are placed here, together, and checked before the map is written: libfdisk's
    // defaults follow the device's alignment for the start alone, which can move the end past the
    // limit or the disk.
    const std::int64_t sector = static_cast<std::int64_t>(fdisk_get_sector_size(context.get()));
    const std::int64_t diskBytes =
        static_cast<std::int64_t>(fdisk_get_nsectors(context.get())) * sector;
    const std::int64_t grain = static_cast<std::int64_t>(fdisk_get_grain_size(context.get()));
    const NewPartition place = placeDataPartition(diskBytes, sector, scheme, limit, grain);
    fdisk_partition_start_follow_default(partition.get(), 0);
    fdisk_partition_end_follow_default(partition.get(), 0);
    if (fdisk_partition_set_start(partition.get(),
                                  static_cast<fdisk_sector_t>(place.start / sector)) != 0 ||
        fdisk_partition_set_size(partition.get(),
                                 static_cast<fdisk_sector_t>(place.bytes / sector)) != 0) {
        throw ToolError("could not describe the new partition on " + disk.bsd);
    }
    // The number given, so that an MBR does not ask whether the partition is primary.
    fdisk_partition_set_partno(partition.get(), 0);
    std::size_t number = 0;
    if (fdisk_add_partition(context.get(), partition.get(), &number) != 0 || number != 0) {
        throw ToolError("could not add the data partition on " + disk.bsd);
    }
    // The map as libfdisk would write it must hold the partition where it was placed.
    fdisk_partition* added = nullptr;
    if (fdisk_get_partition(context.get(), 0, &added) != 0 || added == nullptr) {
        throw ToolError("could not read back the new partition on " + disk.bsd);
    }
    const NewPartition made{static_cast<std::int64_t>(fdisk_partition_get_start(added)) * sector,
                            static_cast<std::int64_t>(fdisk_partition_get_size(added)) * sector};
    fdisk_unref_partition(added);
    if (made.start != place.start || made.bytes != place.bytes) {
        throw ToolError("the new partition on " + disk.bsd + " would not lie where it was placed");
    }
    if (fdisk_write_disklabel(context.get()) != 0) {
        throw ToolError("could not write the partition map on " + disk.bsd + ": " +
                        std::strerror(errno));
    }
    // The descriptor stays ours; libfdisk only lets go of it.
    fdisk_deassign_device(context.get(), 1);
    if (::fsync(disk.fd) != 0) {
        throw ToolError("could not write the partition map on " + disk.bsd + ": " +
                        std::strerror(errno));
    }
    return made;
}

}  // namespace tarnwell::linuxtool
