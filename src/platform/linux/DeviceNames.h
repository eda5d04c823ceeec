#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// How the linux backend names block devices, in one place for the platform and the linux disk
// tools: a whole disk is "diskN" with N the kernel's diskseq of the device (unique per attach), a
// partition "diskNsM" with M its partition number; the device node of a kernel name is "/dev/"
// followed by that name, a "!" in it standing for a "/" ("cciss!c0d0" is /dev/cciss/c0d0). Also
// the one reader of small sysfs attributes. Depends on nothing but the C++ library, so that the
// tools can link it without the rest of the platform.
namespace tarnwell::platform::linuxdev {

struct DeviceName {
    std::uint64_t diskseq = 0;
    std::optional<std::uint32_t> partition;
    bool operator==(const DeviceName&) const = default;
};

// "disk12" or "disk12s3"; decimal numbers without leading zeros, partition numbers from 1.
std::optional<DeviceName> parseDeviceName(std::string_view bsd);

// The name of a whole disk (no partition) or of its partition: the inverse of parseDeviceName.
std::string deviceName(std::uint64_t diskseq, std::optional<std::uint32_t> partition = {});

// The device node of a kernel name.
std::string deviceNode(std::string_view kernelName);

// The kernel name of a node directly under /dev ("/dev/cciss/c0d0p1" gives "cciss!c0d0p1");
// absent for a path outside /dev.
std::optional<std::string> kernelNameOfNode(std::string_view node);

// The first line of a small sysfs attribute, without trailing line feed, carriage return or
// blanks; absent when it cannot be read.
std::optional<std::string> readAttribute(const std::filesystem::path& path);

}  // namespace tarnwell::platform::linuxdev
