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

}  // namespace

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
    if (!context || fdisk_assign_device_by_fd(context.get(), disk.fd, disk.node.c_str(), 0) != 0) {
        throw ToolError("could not read the partition map of " + disk.bsd);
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
    fdisk_partition_start_follow_default(partition.get(), 1);
    if (limit) {
        // From the first aligned sector (1 MiB) to the limit, in whole MiB.
        const std::int64_t sector = static_cast<std::int64_t>(fdisk_get_sector_size(context.get()));
        constexpr std::int64_t kMiB = 1'048'576;
        const std::int64_t bytes = (*limit / kMiB) * kMiB - kMiB;
        if (bytes < kMiB ||
            fdisk_partition_set_size(partition.get(), static_cast<fdisk_sector_t>(bytes / sector)) != 0) {
            throw ToolError("could not describe the new partition within " + std::to_string(*limit) +
                            " bytes of " + disk.bsd);
        }
    } else {
        fdisk_partition_end_follow_default(partition.get(), 1);
    }
    // The number given, so that an MBR does not ask whether the partition is primary.
    fdisk_partition_set_partno(partition.get(), 0);
    std::size_t number = 0;
    if (fdisk_add_partition(context.get(), partition.get(), &number) != 0 || number != 0) {
        throw ToolError("could not add the data partition on " + disk.bsd);
    }
    if (fdisk_write_disklabel(context.get()) != 0) {
        throw ToolError("could not write the partition map on " + disk.bsd + ": " +
                        std::strerror(errno));
    }
    fdisk_partition* written = nullptr;
    if (fdisk_get_partition(context.get(), 0, &written) != 0 || written == nullptr) {
        throw ToolError("could not read back the new partition on " + disk.bsd);
    }
    const std::int64_t sector = static_cast<std::int64_t>(fdisk_get_sector_size(context.get()));
    NewPartition made{static_cast<std::int64_t>(fdisk_partition_get_start(written)) * sector,
                      static_cast<std::int64_t>(fdisk_partition_get_size(written)) * sector};
    fdisk_unref_partition(written);
    // The descriptor stays ours; libfdisk only lets go of it.
    fdisk_deassign_device(context.get(), 1);
    if (::fsync(disk.fd) != 0) {
        throw ToolError("could not write the partition map on " + disk.bsd + ": " +
                        std::strerror(errno));
    }
    return made;
}

}  // namespace tarnwell::linuxtool
