// The capacity check's judgement of what a drive gives back. A drive in memory of any kind (one
// that keeps what it claims, wraps, drops writes, returns stale bytes or fails reads past its
// real size, with or without a cache of what was written last), whose reads the input then
// spoils: a read block comes back zeroed, with a byte flipped, with a stamp word replaced, as a
// copy of another block, or the read fails. The check must never say the drive keeps more than
// it claims, and as long as the spoiling only loses data (zeros, failed reads), never more than
// the drive really keeps.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "worker/WorkerInternal.h"
#include "worker/testing/DriveModels.h"

using namespace tarnwell;
using namespace tarnwell::DiskWorker;
using testing::Geometry;
using testing::ModelDrive;
using testing::Past;

namespace {

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kUnit = 512;

enum class Spoil : std::uint8_t { zero, fail, flipByte, setMagic, setOffset, copyUnit, count };

struct Spoiling {
    std::uint16_t read = 0;  // which read of the run, counted from 0
    std::uint16_t unit = 0;  // which 512-byte unit of it (modulo its length)
    Spoil how = Spoil::zero;
    std::uint64_t value = 0;
};

class SpoiledDrive final : public platform::WritableRawDevice {
public:
    SpoiledDrive(const Geometry& geometry, testing::IoCount* io,
                 const std::vector<Spoiling>& spoilings)
        : drive_(geometry, io), spoilings_(spoilings)
    {
    }

    bool isRawDevice() const override { return true; }
    bool disableCache() override { return true; }
    int flush() override { return drive_.flush(); }
    ssize_t writeAt(const void* buffer, std::size_t length, std::int64_t offset) override
    {
        return drive_.writeAt(buffer, length, offset);
    }

    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        const ssize_t result = drive_.readAt(buffer, length, offset);
        const std::size_t read = reads_++;
        if (result <= 0) {
            return result;
        }
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        const std::size_t units = static_cast<std::size_t>(result) / kUnit;
        for (const Spoiling& s : spoilings_) {
            if (s.read != read || units == 0) {
                continue;
            }
            std::uint8_t* unit = bytes + (s.unit % units) * kUnit;
            switch (s.how) {
                case Spoil::zero:
                    std::memset(unit, 0, kUnit);
                    break;
                case Spoil::fail:
                    return -EIO;
                case Spoil::flipByte:
                    unit[s.value % kUnit] ^= static_cast<std::uint8_t>(s.value >> 32 | 1);
                    break;
                case Spoil::setMagic:
                    std::memcpy(unit, &s.value, 8);
                    break;
                case Spoil::setOffset:
                    std::memcpy(unit + 8, &s.value, 8);
                    break;
                case Spoil::copyUnit:
                    std::memmove(unit, bytes + (s.value % units) * kUnit, kUnit);
                    break;
                case Spoil::count:
                    break;
            }
        }
        return result;
    }

private:
    ModelDrive drive_;
    const std::vector<Spoiling>& spoilings_;
    std::size_t reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Taker input(data, size);
    Geometry drive;
    const auto shape = input.take<std::uint8_t>();
    drive.past = static_cast<Past>(shape % 5);
    drive.sectorBytes = (shape & 0x08) != 0 ? 4096 : 512;
    const bool full = (shape & 0x10) != 0;
    // Small drives, so that a full check stays quick: 2 to 34 MiB claimed (10 for a full check).
    const std::int64_t span = full ? 8 * kMiB : 32 * kMiB;
    drive.claimed = (2 * kMiB + static_cast<std::int64_t>(input.take<std::uint32_t>() % span)) /
                    drive.sectorBytes * drive.sectorBytes;
    drive.real = drive.past == Past::keeps
                     ? drive.claimed
                     : (1 + static_cast<std::int64_t>(input.take<std::uint32_t>()) %
                                (drive.claimed / kUnit - 1)) *
                           kUnit;
    drive.cacheBytes =
        static_cast<std::int64_t>(input.take<std::uint16_t>() % (kCheckCacheBytes / kUnit)) * kUnit;
    const std::uint64_t tag = input.take<std::uint64_t>();

    std::vector<Spoiling> spoilings;
    bool onlyLoses = true;
    while (input.size() > 0 && spoilings.size() < 64) {
        Spoiling s;
        s.read = input.take<std::uint16_t>();
        s.unit = input.take<std::uint16_t>();
        s.how = static_cast<Spoil>(input.take<std::uint8_t>() % static_cast<int>(Spoil::count));
        s.value = input.take<std::uint64_t>();
        onlyLoses = onlyLoses && (s.how == Spoil::zero || s.how == Spoil::fail);
        spoilings.push_back(s);
    }

    testing::IoCount io;
    double clock = 0;
    const CheckSource source{
        [&] {
            return platform::WritableOpen{
                std::make_unique<SpoiledDrive>(drive, &io, spoilings), 0};
        },
        [&] { return clock += 0.001; },
        [] {},
        [] { return false; },
        tag,
        {},
    };
    const CapacityOutcome outcome =
        checkSource(drive.claimed, drive.sectorBytes, full, source, [](const OperationEvent&) {});
    const CapacityFinding& finding = outcome.finding;

    FUZZ_CHECK(finding.full == full);
    FUZZ_CHECK(!finding.realBytes ||
               (*finding.realBytes >= 0 && *finding.realBytes < drive.claimed));
    FUZZ_CHECK(finding.positions >= 0);
    if (full) {
        FUZZ_CHECK(finding.writtenBytes && finding.readBackBytes);
        FUZZ_CHECK(*finding.readBackBytes >= 0 && *finding.readBackBytes <= *finding.writtenBytes);
        FUZZ_CHECK(*finding.writtenBytes <= drive.claimed);
    }
    if (onlyLoses) {
        FUZZ_CHECK(!testing::judge(drive, outcome).overReport);
    }
    return 0;
}
