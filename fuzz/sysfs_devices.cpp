// The block devices' attributes in sysfs (sizes, numbers, the model a device reports, a loop
// device's backing file, a device-mapper name) as the linux tool reads them into its view of the
// machine. The input is cut at NUL bytes into the attribute files of a small fixed tree: a USB
// disk with one partition, a loop device and a device-mapper device, in a fresh directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "linux/SysTreeParts.h"

using namespace tarnwell::linuxtool;
namespace fs = std::filesystem;

namespace {

fs::path root;

// The attribute files, filled in this order from the input's NUL-separated pieces.
const char* const kAttributes[] = {
    "devices/usb1/1-1/host0/block/sdx/dev",
    "devices/usb1/1-1/host0/block/sdx/size",
    "devices/usb1/1-1/host0/block/sdx/diskseq",
    "devices/usb1/1-1/host0/block/sdx/removable",
    "devices/usb1/1-1/host0/block/sdx/ro",
    "devices/usb1/1-1/host0/block/sdx/queue/logical_block_size",
    "devices/usb1/1-1/host0/device/vendor",
    "devices/usb1/1-1/host0/device/model",
    "devices/usb1/1-1/removable",
    "devices/usb1/1-1/host0/block/sdx/sdx1/dev",
    "devices/usb1/1-1/host0/block/sdx/sdx1/size",
    "devices/usb1/1-1/host0/block/sdx/sdx1/partition",
    "devices/usb1/1-1/host0/block/sdx/sdx1/start",
    "devices/virtual/block/loop7/dev",
    "devices/virtual/block/loop7/size",
    "devices/virtual/block/loop7/loop/backing_file",
    "devices/virtual/block/loop7/queue/logical_block_size",
    "devices/virtual/block/dm-3/dev",
    "devices/virtual/block/dm-3/size",
    "devices/virtual/block/dm-3/dm/name",
};

void write(const fs::path& path, std::string_view value)
{
    std::ofstream file(path, std::ios::trunc | std::ios::binary);
    file.write(value.data(), static_cast<std::streamsize>(value.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::string pattern = (fs::temp_directory_path() / "tarnwell-fuzz-sys-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    root = pattern;
    for (const char* attribute : kAttributes) {
        fs::create_directories((root / attribute).parent_path());
    }
    fs::create_directories(root / "class/block");
    fs::create_directories(root / "devices/virtual/block/dm-3/slaves");
    fs::create_symlink("../../devices/usb1/1-1/host0", root / "devices/usb1/1-1/host0/block/sdx/device");
    fs::create_symlink("../../devices/usb1/1-1/host0/block/sdx", root / "class/block/sdx");
    fs::create_symlink("../../devices/usb1/1-1/host0/block/sdx/sdx1", root / "class/block/sdx1");
    fs::create_symlink("../../devices/virtual/block/loop7", root / "class/block/loop7");
    fs::create_symlink("../../devices/virtual/block/dm-3", root / "class/block/dm-3");
    fs::create_symlink("../../loop7", root / "devices/virtual/block/dm-3/slaves/loop7");
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (const char* attribute : kAttributes) {
        const std::size_t end = std::min(input.find('\0'), input.size());
        write(root / attribute, input.substr(0, end));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    SysTree tree;
    tree.sys = root;
    tree.devices = detail::readBlockDevices(root);
    FUZZ_CHECK(tree.devices.size() == 4);
    bool partitions = false;
    for (const BlockInfo& device : tree.devices) {
        // Whole disks come first; sizes and offsets in bytes are never negative.
        partitions = partitions || device.partition.has_value();
        FUZZ_CHECK(device.partition.has_value() == partitions);
        FUZZ_CHECK(device.bytes >= 0 && device.startBytes >= 0);
        if (device.partition) {
            FUZZ_CHECK(device.parent == "sdx");
            FUZZ_CHECK(tree.partitionsOf(*tree.byKernel("sdx")).size() == 1);
        } else {
            (void)tree.isExternal(device);
            (void)tree.isPhysical(device);
        }
        // A name denotes its device while the disk has media.
        const BlockInfo* disk = device.partition ? tree.byKernel(device.parent) : &device;
        if (const auto name = tree.nameOf(device); name && disk->bytes > 0) {
            FUZZ_CHECK(tree.byName(*name) == &device);
        }
    }
    return 0;
}
