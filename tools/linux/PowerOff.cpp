#include "linux/PowerOff.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

namespace tarnwell::linuxtool {

std::optional<std::filesystem::path> usbRemoveAttribute(const std::filesystem::path& device,
                                                        const std::filesystem::path& sysDevices)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // Only within the device tree: a path that leaves it (or is not in it) names nothing to
    // switch off.
    const auto [end, inside] =
        std::mismatch(sysDevices.begin(), sysDevices.end(), device.begin(), device.end());
    if (end != sysDevices.end()) {
        return std::nullopt;
    }
    for (fs::path at = device; at != sysDevices && at.has_relative_path(); at = at.parent_path()) {
        if (fs::is_regular_file(at / "idVendor", error) && fs::exists(at / "remove", error)) {
            return at / "remove";
        }
    }
    return std::nullopt;
}

namespace {

bool sendCommand(int fd, const std::array<std::uint8_t, 10>& command, std::size_t length)
{
    std::array<std::uint8_t, 10> cdb = command;
    std::array<std::uint8_t, 32> sense{};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_NONE;
    io.cmd_len = static_cast<unsigned char>(length);
    io.cmdp = cdb.data();
    io.mx_sb_len = sense.size();
    io.sbp = sense.data();
    io.timeout = 60'000;  // milliseconds: a disk may take a while to write out its cache
    if (::ioctl(fd, SG_IO, &io) != 0) {
        return false;
    }
    return io.status == 0 && io.host_status == 0 && io.driver_status == 0;
}

}  // namespace

bool stopScsiUnit(int fd)
{
    // SYNCHRONIZE CACHE (10), then START STOP UNIT with START 0: the drive writes out its cache
    // and stops its medium.
    const bool synced = sendCommand(fd, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10);
    const bool stopped = sendCommand(fd, {0x1B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6);
    return synced && stopped;
}

bool writeOne(const std::filesystem::path& attribute)
{
    const int fd = ::open(attribute.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    ssize_t written = 0;
    do {
        written = ::write(fd, "1", 1);
    } while (written < 0 && errno == EINTR);
    const bool closed = ::close(fd) == 0;
    return written == 1 && closed;
}

}  // namespace tarnwell::linuxtool
