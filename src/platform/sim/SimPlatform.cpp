// The sim backend of the platform seam: every question about devices is answered from a
// simulated drive world (src/platform/sim/SimWorld.h) instead of the system. It never touches a
// real device and never runs anything elevated.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "model/BsdName.h"
#include "model/Records.h"
#include "model/WorkerRole.h"
#include "platform/ChildOutput.h"
#include "platform/Platform.h"
#include "platform/Spawn.h"
#include "platform/ToolEnvironment.h"
#include "platform/sim/SimImage.h"
#include "platform/sim/SimWorld.h"

namespace tarnwell::platform {

namespace {

using sim::ByteRange;
using sim::DeviceKind;
using sim::Fault;
using sim::FaultKind;
using sim::State;
using sim::World;

constexpr std::string_view kRawPrefix = "/dev/r";
constexpr int kPromptDismissed = 126;
constexpr int kNotAuthorised = 127;

std::pair<std::string, nlohmann::json> partitionsOnDisk(const std::vector<std::uint8_t>& head,
                                                       std::int64_t diskBytes);

// Positioned reads through the raw devices of this process. An "afterReads" fault counts the
// reads made after this process first saw it (for a worker, all of its reads), so that a test
// adding a fault halfway through a process gets the same count as a fresh process.
class ReadCounter {
public:
    std::int64_t count()
    {
        std::lock_guard lock(mutex_);
        return ++reads_;
    }

    // Reads made since the process first saw this fault, the current read included.
    std::int64_t readsSince(const Fault& fault)
    {
        std::lock_guard lock(mutex_);
        const auto [it, added] = seenAt_.try_emplace(sim::toJson(fault).dump(), reads_);
        return reads_ - it->second;
    }

    void see(const Fault& fault) { readsSince(fault); }

private:
    std::mutex mutex_;
    std::int64_t reads_ = 0;
    std::map<std::string, std::int64_t> seenAt_;
};

ReadCounter& readCounter()
{
    static ReadCounter counter;
    return counter;
}

// Identifies one version of the state file: every save is a rename to a new inode.
struct Stamp {
    ino_t inode = 0;
    std::int64_t seconds = 0;
    long nanos = 0;
    off_t size = 0;
    bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stampOf(const std::filesystem::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Stamp{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

std::vector<Fault> pendingReadFaults(const State& state)
{
    std::vector<Fault> faults;
    for (const Fault& f : state.faults) {
        if (f.kind == FaultKind::event && f.afterReads) {
            readCounter().see(f);
            faults.push_back(f);
        }
    }
    return faults;
}

// A raw device of the sim: a window of a disk's image file. Reads that overlap an unreadable
// range fail whole, like a sector error inside a large request on a real disk; once the disk is
// unplugged or replaced, every read fails with ENXIO as on a vanished device.
class SimRawDevice final : public WritableRawDevice {
public:
    struct Setup {
        std::optional<sim::Counterfeit> counterfeit;
        std::string bsd;
        std::uint64_t registryID = 0;
        std::int64_t windowOffset = 0;
        std::int64_t windowBytes = 0;
        std::vector<ByteRange> unreadable;
        std::optional<std::int64_t> readLimit;
        std::int64_t readDelayMs = 0;
        std::string image;  // the disk's image file
        // What the write log calls this device's writes.
        std::string writeVerb = "capacityCheck";
    };

    SimRawDevice(World world, int fd, Setup setup, const State& state)
        : world_(std::move(world)), fd_(fd), setup_(std::move(setup)),
          store_(std::make_unique<sim::ImageStore>(fd_, setup_.image + ".runs"))
    {
        stamp_ = stampOf(world_.statePath());
        loggedStamp_ = stamp_;  // the open itself is logged
        readFaults_ = pendingReadFaults(state);
    }

    ~SimRawDevice() override
    {
        store_.reset();  // its records are saved while the image is still open
        ::close(fd_);
    }

    bool isRawDevice() const override
    {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    }

    // The image is a regular file: dropping its cached pages and asking the kernel not to keep
    // new ones is the closest the sim gets to an uncached device.
    bool disableCache() override
    {
        return ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
               ::posix_fadvise(fd_, 0, 0, POSIX_FADV_NOREUSE) == 0;
    }

    ssize_t readAt(void* buffer, std::size_t length, std::int64_t offset) override
    {
        readCounter().count();
        if (setup_.readDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(setup_.readDelayMs));
        }
        const ssize_t result = read(buffer, length, offset);
        fireReadFaults();
        return result;
    }

private:
    ssize_t read(void* buffer, std::size_t length, std::int64_t offset)
    {
        if (offset < 0) {
            return -EINVAL;
        }
        if (!stillAttached()) {
            return -ENXIO;
        }
        if (offset >= setup_.windowBytes || length == 0) {
            return 0;
        }
        std::int64_t wanted =
            std::min<std::int64_t>(static_cast<std::int64_t>(length), setup_.windowBytes - offset);
        const std::int64_t start = setup_.windowOffset + offset;
        if (setup_.readLimit) {
            if (start >= *setup_.readLimit) {
                return 0;
            }
            wanted = std::min(wanted, *setup_.readLimit - start);
        }
        for (const ByteRange& range : setup_.unreadable) {
            if (start < range.offset + range.length && range.offset < start + wanted) {
                return -(range.error != 0 ? range.error : EIO);
            }
        }
        if (setup_.counterfeit && setup_.counterfeit->readsFail &&
            start + wanted > setup_.counterfeit->realBytes) {
            for (std::int64_t at = std::max(start, setup_.counterfeit->realBytes / kUnit * kUnit);
                 at < start + wanted; at += kUnit) {
                if (!cache_.contains(at / kUnit)) {
                    return -EIO;
                }
            }
        }
        const ssize_t n = transfer(static_cast<char*>(buffer), wanted, start, false);
        if (n > 0) {
            answerFromCache(static_cast<char*>(buffer), n, start);
        }
        return n;
    }

    static constexpr std::int64_t kUnit = 512;

    // A counterfeit drive's cache: the units among the last cacheBytes written, as written.
    void remember(const char* buffer, std::int64_t length, std::int64_t start)
    {
        const std::int64_t limit = setup_.counterfeit ? setup_.counterfeit->cacheBytes : 0;
        if (limit <= 0) {
            return;
        }
        for (std::int64_t at = 0; at + kUnit <= length; at += kUnit) {
            if ((start + at) % kUnit != 0) {
                continue;
            }
            const std::int64_t unit = (start + at) / kUnit;
            CachedUnit& cached = cache_[unit];
            std::memcpy(cached.bytes.data(), buffer + at, kUnit);
            cached.serial = ++cacheSerial_;
            cacheOrder_.emplace_back(unit, cached.serial);
            while (static_cast<std::int64_t>(cacheOrder_.size()) * kUnit > limit) {
                const auto [oldest, serial] = cacheOrder_.front();
                cacheOrder_.pop_front();
                const auto found = cache_.find(oldest);
                if (found != cache_.end() && found->second.serial == serial) {
                    cache_.erase(found);
                }
            }
        }
    }

    void answerFromCache(char* buffer, std::int64_t length, std::int64_t start) const
    {
        if (cache_.empty()) {
            return;
        }
        for (std::int64_t at = 0; at + kUnit <= length; at += kUnit) {
            const auto found = cache_.find((start + at) / kUnit);
            if ((start + at) % kUnit == 0 && found != cache_.end()) {
                std::memcpy(buffer + at, found->second.bytes.data(), kUnit);
            }
        }
    }

    struct CachedUnit {
        std::array<char, 512> bytes{};
        std::uint64_t serial = 0;
    };
    std::unordered_map<std::int64_t, CachedUnit> cache_;
    std::deque<std::pair<std::int64_t, std::uint64_t>> cacheOrder_;
    std::uint64_t cacheSerial_ = 0;

public:
    ssize_t writeAt(const void* buffer, std::size_t length, std::int64_t offset) override
    {
        if (offset < 0) {
            return -EINVAL;
        }
        if (!stillAttached()) {
            return -ENXIO;
        }
        if (offset >= setup_.windowBytes) {
            return -ENOSPC;
        }
        const std::int64_t wanted =
            std::min<std::int64_t>(static_cast<std::int64_t>(length), setup_.windowBytes - offset);
        // The images live on the host's own disk: a check of a large simulated drive must not
        // fill it. Past this point the simulated drive answers as a full one.
        written_ += wanted;
        if (written_ - lastSpaceCheck_ >= kSpaceCheckBytes) {
            lastSpaceCheck_ = written_;
            struct statvfs space {};
            if (::fstatvfs(fd_, &space) == 0 &&
                static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize) <
                    kHostReserveBytes) {
                return -ENOSPC;
            }
        }
        // The log names the device each write goes to as the world has it at that moment: one
        // line after every change of the world, so that a write that followed a swap of drives
        // would show under the newcomer's registry ID.
        if (loggedStamp_ != stamp_) {
            loggedStamp_ = stamp_;
            world_.appendWrite("worker", setup_.writeVerb, setup_.bsd, setup_.registryID,
                               setup_.registryID);
        }
        const ssize_t n = transfer(const_cast<char*>(static_cast<const char*>(buffer)), wanted,
                                   setup_.windowOffset + offset, true);
        if (n > 0) {
            remember(static_cast<const char*>(buffer), n, setup_.windowOffset + offset);
        }
        return n;
    }

    int flush() override { return store_->flush(); }

    // As the kernel does after an image was written: the world takes the partitions of the MBR
    // or GPT now at the start of the disk (types only; a new partition has no file system the
    // world knows of until one is written through its tools).
    int rereadPartitionMap() override
    {
        if (setup_.windowOffset != 0 || !stillAttached()) {
            return -EINVAL;
        }
        std::vector<std::uint8_t> head(64 * 1024, 0);
        if (::pread(fd_, head.data(), head.size(), 0) < 0) {
            return -errno;
        }
        // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
        const auto found = partitionsOnDisk(head, setup_.windowBytes);
        const auto& scheme = found.first;
        const auto& partitions = found.second;
        try {
            world_.transact([&](State& state) {
                const nlohmann::json event = {{"event", "repartition"},
                                              {"disk", setup_.bsd},
                                              {"afterToolRuns", 1},
                                              {"partitions", partitions}};
                world_.applyEvent(state, sim::faultFromDescription(event, state));
                if (sim::Disk* disk = sim::findDisk(state, setup_.bsd)) {
                    disk->scheme = scheme;
                }
                return true;
            });
        } catch (const std::exception&) {
            return -EIO;
        }
        return 0;
    }

private:
    static constexpr std::int64_t kSpaceCheckBytes = 268'435'456;
    static constexpr std::int64_t kHostReserveBytes = 1'073'741'824;

    // Moves `length` bytes between the buffer and the image from the drive's byte `start`. A
    // counterfeit drive keeps only its first realBytes: past them a piece lands on its offset
    // modulo realBytes, or is lost (writes) and reads as zeros.
    ssize_t transfer(char* buffer, std::int64_t length, std::int64_t start, bool write)
    {
        std::int64_t done = 0;
        while (done < length) {
            const std::int64_t at = start + done;
            std::int64_t physical = at;
            std::int64_t piece = length - done;
            if (setup_.counterfeit && at >= setup_.counterfeit->realBytes) {
                const std::int64_t real = setup_.counterfeit->realBytes;
                if (!setup_.counterfeit->wraps) {
                    if (!write) {
                        std::memset(buffer + done, 0, static_cast<std::size_t>(piece));
                    }
                    done += piece;
                    continue;
                }
                physical = at % real;
                piece = std::min(piece, real - physical);
            } else if (setup_.counterfeit) {
                piece = std::min(piece, setup_.counterfeit->realBytes - at);
            }
            const ssize_t n = write ? store_->write(buffer + done, piece, physical)
                                    : store_->read(buffer + done, piece, physical);
            if (n < 0) {
                return n;
            }
            if (n == 0) {
                break;
            }
            done += n;
        }
        return static_cast<ssize_t>(done);
    }

    // Re-reads the state only when the file was replaced since the last look.
    bool stillAttached()
    {
        if (gone_) {
            return false;
        }
        const std::optional<Stamp> now = stampOf(world_.statePath());
        if (now && now == stamp_) {
            return true;
        }
        try {
            State state = world_.load();
            stamp_ = now;
            readFaults_ = pendingReadFaults(state);
            const auto device = sim::findDevice(state, setup_.bsd);
            gone_ = !device || device->registryID() != setup_.registryID;
        } catch (const sim::WorldError&) {
            gone_ = true;
        }
        return !gone_;
    }

    void fireReadFaults()
    {
        for (auto it = readFaults_.begin(); it != readFaults_.end();) {
            if (readCounter().readsSince(*it) < *it->afterReads) {
                ++it;
                continue;
            }
            const Fault due = *it;
            it = readFaults_.erase(it);
            try {
                world_.transact([&](State& state) {
                    const auto stored = std::find(state.faults.begin(), state.faults.end(), due);
                    if (stored == state.faults.end()) {
                        return false;  // another process already fired it
                    }
                    state.faults.erase(stored);
                    world_.applyEvent(state, due);
                    return true;
                });
            } catch (const sim::WorldError&) {
                // The read itself went through; a world that cannot be updated shows up at the
                // next identity check.
            }
            stamp_.reset();
        }
    }

    World world_;
    int fd_;
    Setup setup_;
    std::unique_ptr<sim::ImageStore> store_;
    std::int64_t written_ = 0;
    std::int64_t lastSpaceCheck_ = 0;
    std::optional<Stamp> stamp_;
    std::optional<Stamp> loggedStamp_;
    std::vector<Fault> readFaults_;
    bool gone_ = false;
};

// The partition map at the start of a disk: "MBR" or "GPT" and the partitions' descriptions
// (offset, size, content), or "none".
std::pair<std::string, nlohmann::json> partitionsOnDisk(const std::vector<std::uint8_t>& head,
                                                       std::int64_t diskBytes)
{
    const auto little = [&](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) {
            value = value << 8 | head[at + static_cast<std::size_t>(i)];
        }
        return value;
    };
    nlohmann::json partitions = nlohmann::json::array();
    if (little(510, 2) != 0xAA55) {
        return {"none", partitions};
    }
    if (std::memcmp(head.data() + 512, "EFI PART", 8) == 0) {
        const std::uint64_t entries = little(512 + 72, 8) * 512;
        const std::uint64_t count = std::min<std::uint64_t>(little(512 + 80, 4), 128);
        const std::uint64_t size = little(512 + 84, 4);
        for (std::uint64_t i = 0; size >= 128 && i < count && entries + (i + 1) * size <= head.size(); ++i) {
            const std::size_t at = static_cast<std::size_t>(entries + i * size);
            static constexpr int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
            static constexpr char kDigits[] = "0123456789ABCDEF";
            std::string guid;
            bool used = false;
            for (const int b : kOrder) {
                if (b < 0) {
                    guid.push_back('-');
                    continue;
                }
                const std::uint8_t byte = head[at + static_cast<std::size_t>(b)];
                used = used || byte != 0;
                guid.push_back(kDigits[byte >> 4]);
                guid.push_back(kDigits[byte & 15]);
            }
            const auto first = static_cast<std::int64_t>(little(at + 32, 8)) * 512;
            const auto last = static_cast<std::int64_t>(little(at + 40, 8)) * 512 + 511;
            if (used && first > 0 && last < diskBytes && last > first) {
                const std::string content =
                    guid == "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"   ? "Microsoft Basic Data"
                    : guid == "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" ? "EFI"
                                                                     : guid;
                partitions.push_back({{"offset", first}, {"bytes", last - first + 1},
                                      {"content", content}, {"fileSystem", nullptr}});
            }
        }
        return {"GPT", partitions};
    }
    for (int i = 0; i < 4; ++i) {
        const std::size_t at = 446 + static_cast<std::size_t>(i) * 16;
        const std::uint8_t type = head[at + 4];
        const auto first = static_cast<std::int64_t>(little(at + 8, 4)) * 512;
        const auto bytes = static_cast<std::int64_t>(little(at + 12, 4)) * 512;
        if (type == 0 || bytes == 0 || first + bytes > diskBytes) {
            continue;
        }
        static constexpr char kDigits[] = "0123456789abcdef";
        const std::string content = type == 0x0C   ? "Windows_FAT_32"
                                    : type == 0x0B ? "DOS_FAT_32"
                                    : type == 0x07 ? "Windows_NTFS"
                                    : type == 0x83 ? "Linux"
                                    : type == 0x82 ? "Linux_Swap"
                                    : type == 0xEF ? "EFI"
                                                   : std::string("0x") + kDigits[type >> 4] +
                                                         kDigits[type & 15];
        partitions.push_back(
            {{"offset", first}, {"bytes", bytes}, {"content", content}, {"fileSystem", nullptr}});
    }
    return {"MBR", partitions};
}

// Counts an open of a raw device against the "rawOpen" faults naming it; the errno of the one
// that fires, else 0.
int rawOpenFault(const World& world, const State& state, const std::string& bsd)
{
    const bool any = std::any_of(state.faults.begin(), state.faults.end(), [&](const Fault& f) {
        return f.kind == FaultKind::rawOpen && f.disk == bsd;
    });
    if (!any) {
        return 0;
    }
    int error = 0;
    world.transact([&](State& current) {
        bool changed = false;
        for (auto it = current.faults.begin(); it != current.faults.end();) {
            if (it->kind != FaultKind::rawOpen || it->disk != bsd) {
                ++it;
                continue;
            }
            changed = true;
            ++it->seen;
            if (it->seen == it->nth || (it->repeat && it->seen > it->nth)) {
                error = error != 0 ? error : it->openError;
            }
            if (!it->repeat && it->seen >= it->nth) {
                it = current.faults.erase(it);
                continue;
            }
            ++it;
        }
        return changed;
    });
    return error;
}

// A simulated drive's SMART keys, as the world describes them in the disk tool's own terms
// ("status", "PERCENTAGE_USED", "AVAILABLE_SPARE", "POWER_ON_HOURS_0", "MEDIA_ERRORS_0", and for
// a hard disk "REALLOCATED_SECTORS", "PENDING_SECTORS", "UNCORRECTABLE_SECTORS", "TEMPERATURE"),
// turned into the answer smartctl would give, so that a simulated scan goes through the same
// reading as a real one. A drive with no SMART keys answers as a bridge that passes none.
std::string smartctlAnswer(const nlohmann::json& smart)
{
    using nlohmann::json;
    if (!smart.is_object()) {
        return json{{"smartctl",
                     {{"exit_status", 2},
                      {"messages",
                       json::array({{{"string", "Unknown USB bridge"}, {"severity", "error"}}})}}}}
            .dump();
    }
    json answer{{"smartctl", {{"exit_status", 0}}}};
    const auto copy = [&](const char* key, json::json_pointer where) {
        if (const auto found = smart.find(key); found != smart.end() && found->is_number()) {
            answer[where] = *found;
        }
    };
    if (const auto status = smart.find("status"); status != smart.end() && status->is_string()) {
        if (*status == "Verified") {
            answer["smart_status"]["passed"] = true;
        } else if (*status == "Failing") {
            answer["smart_status"]["passed"] = false;
        }
    }
    copy("PERCENTAGE_USED", json::json_pointer("/nvme_smart_health_information_log/percentage_used"));
    copy("AVAILABLE_SPARE", json::json_pointer("/nvme_smart_health_information_log/available_spare"));
    copy("MEDIA_ERRORS_0", json::json_pointer("/nvme_smart_health_information_log/media_errors"));
    copy("POWER_ON_HOURS_0", json::json_pointer("/power_on_time/hours"));
    copy("TEMPERATURE", json::json_pointer("/temperature/current"));
    json table = json::array();
    for (const auto& [key, id] : {std::pair{"REALLOCATED_SECTORS", 5}, std::pair{"PENDING_SECTORS", 197},
                                  std::pair{"UNCORRECTABLE_SECTORS", 198}}) {
        if (const auto found = smart.find(key); found != smart.end() && found->is_number()) {
            table.push_back({{"id", id}, {"raw", {{"value", *found}}}});
        }
    }
    if (!table.empty()) {
        answer["ata_smart_attributes"]["table"] = std::move(table);
    }
    return answer.dump();
}

class SimPlatform final : public Platform {
public:
    explicit SimPlatform(const std::string& directory) : world_(directory)
    {
        // As root, the world's launchers run as root: accept only a world nobody else can change.
        if (::geteuid() == 0) {
            world_.checkTrustedByRoot();
        }
    }

    std::string_view name() const override { return "sim"; }

    std::string toolPath(std::string_view tool) const override
    {
        return world_.dir().string() + std::string(tool);
    }

    std::optional<std::uint64_t> registryID(const std::string& bsd) const override
    {
        if (!validBSD(bsd, false)) {
            return std::nullopt;
        }
        const std::lock_guard<std::mutex> guard(stateLock_);
        State* state = currentState();
        if (state == nullptr) {
            return std::nullopt;
        }
        const auto device = sim::findDevice(*state, bsd);
        if (!device || device->registryID() == 0) {
            return std::nullopt;
        }
        return device->registryID();
    }

    SmartSource smartSource(const std::string& bsd) const override
    {
        if (!validBSD(bsd, false)) {
            return {};
        }
        try {
            State state = world_.load();
            const auto device = sim::findDevice(state, bsd);
            if (!device || device->kind != DeviceKind::wholeDisk) {
                return {};
            }
            return {std::nullopt, smartctlAnswer(device->disk->smart)};
        } catch (const sim::WorldError&) {
            return {};
        }
    }

    RawOpen openRaw(const std::string& rawPath) const override
    {
        if (rawPath.rfind(kRawPrefix, 0) != 0 ||
            !validBSD(rawPath.substr(kRawPrefix.size()), false)) {
            return {nullptr, ENOENT};
        }
        const std::string bsd = rawPath.substr(kRawPrefix.size());
        try {
            State state = world_.load();
            if (const int error = rawOpenFault(world_, state, bsd); error != 0) {
                return {nullptr, error};
            }
            const auto device = sim::findDevice(state, bsd);
            if (!device ||
                (device->kind != DeviceKind::wholeDisk && device->kind != DeviceKind::partition)) {
                return {nullptr, ENOENT};
            }
            SimRawDevice::Setup setup;
            setup.bsd = bsd;
            setup.registryID = device->registryID();
            setup.windowOffset =
                device->kind == DeviceKind::partition ? device->partition->offset : 0;
            setup.windowBytes = device->kind == DeviceKind::partition ? device->partition->bytes
                                                                      : device->disk->bytes;
            setup.unreadable = device->disk->unreadable;
            setup.readLimit = device->disk->readLimit;
            setup.readDelayMs = device->disk->readDelayMs;
            setup.counterfeit = device->disk->counterfeit;
            const std::string image = world_.imagePath(device->disk->bsd).string();
            setup.image = image;
            const int fd = ::open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                return {nullptr, errno};
            }
            return {std::make_unique<SimRawDevice>(world_, fd, std::move(setup), state), 0};
        } catch (const sim::WorldError&) {
            return {nullptr, EIO};
        }
    }

    WritableOpen openRawForWriting(const std::string& rawPath) const override
    {
        return openWritable(rawPath, "capacityCheck");
    }

    WritableOpen openRawForImage(const std::string& rawPath) const override
    {
        return openWritable(rawPath, "writeImage");
    }

    WritableOpen openWritable(const std::string& rawPath, const std::string& verb) const
    {
        if (rawPath.rfind(kRawPrefix, 0) != 0 ||
            !validBSD(rawPath.substr(kRawPrefix.size()), false)) {
            return {nullptr, ENOENT};
        }
        const std::string bsd = rawPath.substr(kRawPrefix.size());
        try {
            State state = world_.load();
            if (const int error = rawOpenFault(world_, state, bsd); error != 0) {
                return {nullptr, error};
            }
            const auto device = sim::findDevice(state, bsd);
            if (!device) {
                return {nullptr, ENOENT};
            }
            if (device->kind != DeviceKind::wholeDisk) {
                return {nullptr, EINVAL};
            }
            const sim::Disk& disk = *device->disk;
            if (!disk.writable || !disk.writableMedia) {
                return {nullptr, EROFS};
            }
            // As the kernel's exclusive claim: no writing under a mounted file system.
            const bool mounted =
                (disk.wholeDisk && disk.wholeDisk->mounted) ||
                std::any_of(disk.partitions.begin(), disk.partitions.end(),
                            [](const sim::Partition& p) { return p.fs.mounted; });
            if (mounted) {
                return {nullptr, EBUSY};
            }
            SimRawDevice::Setup setup;
            setup.bsd = bsd;
            setup.registryID = device->registryID();
            setup.windowBytes = disk.bytes;
            setup.unreadable = disk.unreadable;
            setup.readLimit = disk.readLimit;
            setup.readDelayMs = disk.readDelayMs;
            setup.counterfeit = disk.counterfeit;
            setup.writeVerb = verb;
            const std::string image = world_.imagePath(disk.bsd).string();
            setup.image = image;
            const int fd = ::open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                return {nullptr, errno};
            }
            // The write log is the tests' record of every device written, whoever wrote it; the
            // device logs again after every change of the world (writeAt).
            world_.appendWrite("worker", verb, bsd, setup.registryID, setup.registryID);
            return {std::make_unique<SimRawDevice>(world_, fd, std::move(setup), state), 0};
        } catch (const sim::WorldError&) {
            return {nullptr, EIO};
        }
    }

    bool isPrivileged() const override
    {
        try {
            return world_.load().privileged;
        } catch (const sim::WorldError&) {
            return false;
        }
    }

    std::chrono::milliseconds queryTimeLimit() const override
    {
        const std::lock_guard<std::mutex> guard(stateLock_);
        const State* state = currentState();
        if (state != nullptr && state->queryTimeLimitMs) {
            return std::chrono::milliseconds(*state->queryTimeLimitMs);
        }
        return kQueryTimeLimit;
    }

    std::string lockPath() const override { return world_.lockFilePath().string(); }

    std::string verifiedIDsDirectory() const override
    {
        return world_.verifiedIDsDirectory().string();
    }

    // Paths under the world are probed as they are; any other absolute path is looked up inside
    // the world, which stands in for the root of the simulated system.
    bool fileExists(const std::string& path) const override
    {
        if (path.empty() || path.front() != '/') {
            return false;
        }
        const std::string host = world_.hostPath(path).string();
        struct stat st {};
        return ::lstat(host.c_str(), &st) == 0;
    }

    std::int64_t gptReserveBytes() const override
    {
        // The simulated disk tool lays a 200 MiB EFI system partition before the data.
        return kGptEfiReserveBytes;
    }

    std::string osVersion() const override
    {
        utsname uts{};
        if (::uname(&uts) != 0) {
            return "simulated drive world";
        }
        return std::string(uts.sysname) + " " + uts.release + " (simulated drive world)";
    }

    bool readsWithoutPrompt() const override
    {
        try {
            return world_.load().readWithoutPrompt;
        } catch (const sim::WorldError&) {
            return false;
        }
    }

    int launchPrivileged(const std::string& executable, const std::vector<std::string>& arguments,
                         const OutputChunk& onOutput, int standardInput) const override
    {
        std::string authorization;
        bool readWithoutPrompt = false;
        try {
            const State state = world_.load();
            authorization = state.authorization;
            readWithoutPrompt = state.readWithoutPrompt;
        } catch (const sim::WorldError&) {
            return kNotStarted;
        }
        const bool reading = !arguments.empty() && arguments.front() == kReaderFlag;
        if (reading && readWithoutPrompt) {
            authorization = "granted";  // granted outright: nobody is asked
        }
        if (authorization == "cancelled") {
            return kPromptDismissed;
        }
        if (authorization == "noAgent") {
            return kNoAuthenticationAgent;
        }
        if (authorization != "granted") {
            return kNotAuthorised;
        }
        // The started program sees exactly the given arguments and an environment that names
        // only this world and the standard PATH.
        std::vector<std::string> argv{executable};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const std::vector<std::string> environment{"TARNWELL_SIM=" + world_.dir().string(),
                                                   kToolPath};
        // In a session of its own, as on a real system (PkexecLauncher.cpp).
        return runReadingOutput(executable, argv, environment, onOutput, Grouping::ownSession,
                                standardInput)
                   ? 0
                   : kNotStarted;
    }

private:
    // The world's state, read again only when its file changed. A listing asks for the ID of
    // every disk and partition, and reading the whole world for each was most of its cost.
    // Every change to a world replaces state.json by a rename, and the file read last stays
    // open here, so its inode cannot be freed and reused: a file at the path with the same
    // inode, size, modification and change time is the file read last. Null when the state
    // cannot be read. Call with stateLock_ held.
    State* currentState() const
    {
        Descriptor file(::open(world_.statePath().c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
            return nullptr;
        }
        const auto same = [](const struct stat& a, const struct stat& b) {
            return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
                   a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
                   a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
        };
        if (cached_ && same(st, cachedStat_)) {
            return &*cached_;
        }
        cached_.reset();
        std::string text;
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(file.get(), buffer, sizeof buffer)) != 0) {
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return nullptr;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        try {
            cached_ = sim::stateFromJson(nlohmann::json::parse(text));
        } catch (const std::exception&) {  // not JSON, or not a world's state
            return nullptr;
        }
        cachedStat_ = st;
        cachedFile_ = std::move(file);
        return &*cached_;
    }

    World world_;
    mutable std::mutex stateLock_;
    mutable Descriptor cachedFile_;
    mutable struct stat cachedStat_ {};
    mutable std::optional<State> cached_;
};

}  // namespace

std::unique_ptr<Platform> makeSimPlatform(const std::string& worldDirectory)
{
    return std::make_unique<SimPlatform>(worldDirectory);
}

std::optional<std::string> simWorldProblem()
{
    const char* world = std::getenv("TARNWELL_SIM");
    if (world == nullptr || *world == '\0') {
        return std::nullopt;
    }
    std::error_code error;
    const std::string named = "TARNWELL_SIM names " + std::string(world);
    if (!std::filesystem::is_directory(world, error)) {
        return named + ", which is not a folder";
    }
    if (!sim::World::isWorld(world)) {
        return named + ", which is not a simulated drive world (it has no state.json); "
                       "make one with 'tarnwell-world create " + std::string(world) +
               " --preset demo'";
    }
    return std::nullopt;
}

}  // namespace tarnwell::platform
