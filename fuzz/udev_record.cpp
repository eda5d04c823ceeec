// A device's record in udev's database (/run/udev/data/bMAJ:MIN: "E:ID_FS_LABEL_ENC=…" lines),
// which any user may read and whose values come from the medium (labels, UUIDs, partition types)
// or the device (serials): read as the linux tool reads it when it cannot open the device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "linux/VolumeProbe.h"

using namespace tarnwell::linuxtool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Probe probe = parseUdevRecord(text);
    FUZZ_CHECK(!probe.read);
    FUZZ_CHECK(probe.entries.empty() && !probe.geometry);
    // Decoding "\xNN" only ever shortens the label, and the record holds it.
    FUZZ_CHECK(probe.label.size() <= size);
    (void)fileSystemNames(probe.fsType, probe.version);
    const bool hadTable = !probe.tableType.empty();
    settleWholeDiskFileSystem(probe, false);
    FUZZ_CHECK(probe.tableType.empty() || hadTable);
    if (const auto serial = udevSerial(text)) {
        FUZZ_CHECK(!serial->empty());
        FUZZ_CHECK(serial->find('\n') == std::string::npos);
    }
    return 0;
}
