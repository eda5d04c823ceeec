// The counterfeit drive the capacity tests stand on: through its loop device, with O_DIRECT so
// that the loop device's page cache cannot answer for the drive, it must behave like a
// fake-capacity stick in both of its modes. And its program refuses a bad command line.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "counterfeit_drive.h"
#include "process/ProcessRunner.h"

namespace tarnwell::test_loop {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kClaimed = 1024 * kMiB;
constexpr std::int64_t kReal = 128 * kMiB;
constexpr std::int64_t kBlock = 4096;

// One 4 KiB block per tag letter, each different from every other and from zeros.
std::vector<unsigned char> block(char tag)
{
    std::vector<unsigned char> bytes(kBlock);
    std::uint32_t state = static_cast<unsigned char>(tag) * 2654435761u;
    for (unsigned char& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

// Which tag's block `bytes` is, '0' for zeros, '?' for anything else.
char tagOf(const unsigned char* bytes)
{
    static const std::string kTags = "ABCDEFG";
    for (char tag : kTags) {
        if (std::memcmp(bytes, block(tag).data(), kBlock) == 0) {
            return tag;
        }
    }
    for (std::int64_t i = 0; i < kBlock; ++i) {
        if (bytes[i] != 0) {
            return '?';
        }
    }
    return '0';
}

struct FreeAligned {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], FreeAligned>;

Buffer aligned(std::size_t size)
{
    return Buffer(static_cast<unsigned char*>(std::aligned_alloc(kBlock, size)));
}

// The loop device, opened for O_DIRECT.
class Device {
public:
    explicit Device(const std::string& node) : fd_(::open(node.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC))
    {
        if (fd_ < 0) {
            throw std::runtime_error("cannot open " + node + ": " + std::strerror(errno));
        }
    }
    ~Device() { ::close(fd_); }

    // Writes one block per tag, back to back from `offset`, in one request.
    void write(std::int64_t offset, const std::string& tags)
    {
        const std::size_t size = tags.size() * kBlock;
        Buffer buffer = aligned(size);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            std::memcpy(buffer.get() + i * kBlock, block(tags[i]).data(), kBlock);
        }
        if (::pwrite(fd_, buffer.get(), size, offset) != static_cast<ssize_t>(size)) {
            throw std::runtime_error("write at " + std::to_string(offset) + " failed: " +
                                     std::strerror(errno));
        }
    }

    // Reads `blocks` blocks from `offset` in one request and names each by its tag.
    std::string read(std::int64_t offset, std::size_t blocks)
    {
        const std::size_t size = blocks * kBlock;
        Buffer buffer = aligned(size);
        if (::pread(fd_, buffer.get(), size, offset) != static_cast<ssize_t>(size)) {
            throw std::runtime_error("read at " + std::to_string(offset) + " failed: " +
                                     std::strerror(errno));
        }
        std::string tags;
        for (std::size_t i = 0; i < blocks; ++i) {
            tags += tagOf(buffer.get() + i * kBlock);
        }
        return tags;
    }

    std::uint64_t size() const
    {
        std::uint64_t bytes = 0;
        if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
            throw std::runtime_error(std::string("BLKGETSIZE64 failed: ") + std::strerror(errno));
        }
        return bytes;
    }

private:
    int fd_;
};

using Mode = CounterfeitDrive::Mode;

}  // namespace

// Names the mode in the test's listed name.
inline void PrintTo(Mode mode, std::ostream* out)
{
    *out << CounterfeitDrive::modeName(mode);
}

namespace {

class CounterfeitFs : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        try {
            drive_ = std::make_unique<CounterfeitDrive>(kClaimed, kReal, GetParam());
        } catch (const CounterfeitDrive::Unavailable& e) {
            GTEST_SKIP() << e.what();
        }
    }

    std::unique_ptr<CounterfeitDrive> drive_;
};

TEST_P(CounterfeitFs, LoopDeviceHasTheClaimedSize)
{
    EXPECT_EQ(Device(drive_->node()).size(), static_cast<std::uint64_t>(kClaimed));
}

// Reads after each round of writes: the blocks found from `offset` on, in each mode ('0' zeros).
struct Probe {
    std::int64_t offset;
    std::string wrap;
    std::string drop;
};

TEST_P(CounterfeitFs, KeepsOnlyTheRealBytes)
{
    Device device(drive_->node());
    const bool wrap = GetParam() == Mode::Wrap;
    const auto check = [&](const std::vector<Probe>& probes, const char* after) {
        for (const Probe& probe : probes) {
            const std::string& expected = wrap ? probe.wrap : probe.drop;
            EXPECT_EQ(device.read(probe.offset, expected.size()), expected)
                << "at " << probe.offset << " after " << after;
        }
    };

    device.write(0, "A");
    device.write(kBlock, "B");
    device.write(64 * kMiB, "C");
    device.write(kReal, "D");               // the first block past the real size
    device.write(5 * kReal + kBlock, "E");  // several times round the real size
    check({{0, "D", "A"},
           {kBlock, "E", "B"},
           {64 * kMiB, "C", "C"},
           {kReal, "D", "0"},
           {kReal + kBlock, "E", "0"},
           {5 * kReal + kBlock, "E", "0"},
           {3 * kReal, "D", "0"}},
          "writes on both sides of the real size");

    // One request across the real size: split there, each part mapped on its own.
    device.write(kReal - kBlock, "FG");
    check({{kReal - kBlock, "FG", "F0"},
           {0, "GE", "AB"},
           {kClaimed - kBlock, "F", "0"},
           {64 * kMiB, "C", "C"}},
          "a write across the real size");
}

INSTANTIATE_TEST_SUITE_P(Modes, CounterfeitFs, ::testing::Values(Mode::Wrap, Mode::Drop),
                         [](const auto& info) {
                             return std::string(CounterfeitDrive::modeName(info.param));
                         });

// Reads past the real size fail in fail mode; with a cache, what was written last reads back as
// written (past the real size too) until more than the cache has been written since.
TEST(CounterfeitFsCache, AnswersTheLastWritesThenWhatWasKept)
{
    constexpr std::int64_t kCache = 64 * kBlock;
    for (const Mode mode : {Mode::Fail, Mode::Drop, Mode::Wrap}) {
        SCOPED_TRACE(CounterfeitDrive::modeName(mode));
        std::unique_ptr<CounterfeitDrive> drive;
        try {
            drive = std::make_unique<CounterfeitDrive>(kClaimed, kReal, mode, kCache);
        } catch (const CounterfeitDrive::Unavailable& e) {
            GTEST_SKIP() << e.what();
        }
        Device device(drive->node());
        device.write(0, "A");
        device.write(kReal, "B");  // lost, or onto A
        EXPECT_EQ(device.read(kReal, 1), "B") << "the cache answers";
        // More than the cache, elsewhere below the real size.
        for (std::int64_t at = 0; at < 2 * kCache; at += kBlock) {
            device.write(64 * kMiB + at, "C");
        }
        if (mode == Mode::Fail) {
            EXPECT_THROW(device.read(kReal, 1), std::runtime_error);
            EXPECT_EQ(device.read(0, 1), "A");
        } else {
            EXPECT_EQ(device.read(kReal, 1), mode == Mode::Wrap ? "B" : "0");
            EXPECT_EQ(device.read(0, 1), mode == Mode::Wrap ? "B" : "A");
        }
    }
}

// A bad command line is refused with exit status 2 and a message naming the fault, before
// anything is mounted or stored.
TEST(CounterfeitFsProgram, RefusesBadArguments)
{
    char pattern[] = "/var/tmp/tarnwell-counterfeit-args-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const std::string mount = dir.string();
    const std::string backing = (dir / "real.img").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{mount, "--claimed", "1024", "--real", "2048", "--mode", "wrap"},
         "--real (2048) is larger than --claimed (1024)"},
        {{mount, "--claimed", "1G", "--real", "512", "--mode", "wrap"}, "\"1G\""},
        {{mount, "--claimed", "1024", "--real", "0", "--mode", "drop"}, "--real wants a positive"},
        {{mount, "--claimed", "1024", "--real", "-5", "--mode", "drop"}, "\"-5\""},
        {{mount, "--claimed", "99999999999999999999", "--real", "5", "--mode", "drop"},
         "--claimed wants a positive"},
        {{mount, "--claimed", "1024", "--real", "512", "--mode", "mirror"}, "\"mirror\""},
        {{mount, "--claimed", "1024", "--real", "512", "--mode", "fail", "--cache", "x"}, "\"x\""},
        {{mount, "--claimed", "1024", "--real", "512"}, "no --mode"},
        {{mount, "--claimed", "1024", "--mode", "wrap"}, "both --claimed and --real"},
        {{"--claimed", "1024", "--real", "512", "--mode", "wrap"}, "no mount point"},
        {{mount, "--claimed", "1024", "--real", "512", "--mode", "wrap", "--size", "9"},
         "unexpected argument \"--size\""},
        {{mount, "--claimed", "1024", "--real", "512", "--mode"}, "--mode wants a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--backing", backing, "-f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessRunner::Output out =
            ProcessRunner::run(TARNWELL_COUNTERFEIT_FS, args, std::chrono::seconds(10));
        const std::string line = testing::PrintToString(c.args);
        EXPECT_EQ(out.status, 2) << line;
        EXPECT_NE(out.diagnostic.find(c.message), std::string::npos) << line << "\n"
                                                                     << out.diagnostic;
        EXPECT_FALSE(fs::exists(backing)) << line;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tarnwell::test_loop
