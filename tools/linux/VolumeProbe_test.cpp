#include "linux/VolumeProbe.h"

#include <gtest/gtest.h>

namespace tarnwell::linuxtool {
namespace {

// What udev records for a USB stick, a SATA disk behind a USB bridge and an SD card.
TEST(UdevSerial, ShortSerialFirstThenTheLongOne)
{
    EXPECT_EQ(udevSerial("S:disk/by-id/usb-Kestrel_Flash_4C530001-0:0\n"
                         "E:ID_SERIAL=Kestrel_Flash_4C530001-0:0\n"
                         "E:ID_SERIAL_SHORT=4C530001\n"
                         "E:ID_BUS=usb\n"),
              "4C530001");
    EXPECT_EQ(udevSerial("E:ID_NAME=SD32G\nE:ID_SERIAL=0x1a2b3c4d\n"), "0x1a2b3c4d");
    EXPECT_EQ(udevSerial("E:ID_SERIAL_SHORT=\nE:ID_SERIAL=WD_Elements_57584E31\n"),
              "WD_Elements_57584E31");
    EXPECT_EQ(udevSerial("E:ID_FS_TYPE=vfat\n"), std::nullopt);
    EXPECT_EQ(udevSerial(""), std::nullopt);
}

}  // namespace
}  // namespace tarnwell::linuxtool
