#pragma once

#include <filesystem>
#include <optional>

// Powering a drive off as the desktop does before it is unplugged: the drive is told to write out
// its cache and stop, and the USB device it sits behind is switched off at its port. Other buses
// (an SD card in a built-in reader, a loop device) cannot be powered off from here; their
// volumes are unmounted and their caches written out, which is what makes pulling them safe.
namespace tarnwell::linuxtool {

// The attribute whose write of "1" switches off the USB device a disk sits behind: `remove` of
// the nearest USB device (a directory with `idVendor` and `remove`) above `device`, the disk's
// sysfs device directory with every link resolved, not above `sysDevices` (/sys/devices). Absent
// when the disk is not behind a USB device.
std::optional<std::filesystem::path> usbRemoveAttribute(
    const std::filesystem::path& device,
    const std::filesystem::path& sysDevices = "/sys/devices");

// Sends SYNCHRONIZE CACHE and then START STOP UNIT (stop) to the SCSI device open at `fd`; false
// when either is refused (many card readers take neither, which is harmless here).
bool stopScsiUnit(int fd);

// Writes "1" to the attribute; false when that failed.
bool writeOne(const std::filesystem::path& attribute);

}  // namespace tarnwell::linuxtool
