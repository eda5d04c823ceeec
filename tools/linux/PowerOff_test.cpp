#include "linux/PowerOff.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"

namespace tarnwell::linuxtool {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "1\n";
}

// Which attribute switches a drive off: the USB device above the disk's SCSI device, never its
// interface, a hub above it, or anything outside the device tree.
TEST(PowerOff, TheUsbDeviceAboveTheDiskIsSwitchedOffAndNothingElse)
{
    test_support::TempDir dir;
    const fs::path devices = dir.path() / "sys/devices";
    const fs::path hub = devices / "pci0000:00/0000:00:14.0/usb2";
    const fs::path stick = hub / "2-1";
    touch(hub / "idVendor");  // the root hub has both too
    touch(hub / "remove");
    touch(stick / "idVendor");
    touch(stick / "remove");
    const fs::path scsi = stick / "2-1:1.0/host3/target3:0:0/3:0:0:0";
    fs::create_directories(scsi);
    EXPECT_EQ(usbRemoveAttribute(scsi, devices), stick / "remove");

    // A SATA disk, and an SD card in a built-in reader: nothing to switch off.
    const fs::path sata = devices / "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
    const fs::path card = devices / "platform/mmc0/mmc_host/mmc0/mmc0:0001";
    fs::create_directories(sata);
    fs::create_directories(card);
    EXPECT_EQ(usbRemoveAttribute(sata, devices), std::nullopt);
    EXPECT_EQ(usbRemoveAttribute(card, devices), std::nullopt);
    // A path outside the device tree names nothing, whatever lies above it.
    EXPECT_EQ(usbRemoveAttribute(stick / "2-1:1.0", dir.path() / "elsewhere"), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::linuxtool
