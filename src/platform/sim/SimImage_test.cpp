#include "platform/sim/SimImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace tarnwell::sim {
namespace {

constexpr std::int64_t kImageBytes = 64LL << 30;  // 64 GiB, sparse

// Blocks as the capacity check writes them: every 512-byte unit carries a constant word, its own
// position (plus `shift`) and a pattern.
std::string stamped(std::int64_t at, std::int64_t length, std::uint64_t tag, std::uint64_t shift = 0)
{
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (std::int64_t unit = 0; unit < length; unit += 512) {
        std::uint64_t words[64];
        words[0] = 0x5441524E57454C4CULL ^ tag;
        words[1] = static_cast<std::uint64_t>(at + unit) + shift;
        for (int i = 2; i < 64; ++i) {
            words[i] = tag * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(i);
        }
        std::memcpy(bytes.data() + unit, words, 512);
    }
    return bytes;
}

std::string noise(std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

class ImageStoreTest : public testing::Test {
protected:
    void SetUp() override
    {
        image_ = dir_.path() / "rdisk4";
        fd_ = ::open(image_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(::ftruncate(fd_, kImageBytes), 0);
    }
    void TearDown() override { ::close(fd_); }

    std::string readBack(ImageStore& store, std::int64_t at, std::int64_t length)
    {
        std::string bytes(static_cast<std::size_t>(length), 'x');
        EXPECT_EQ(store.read(bytes.data(), length, at), length);
        return bytes;
    }
    std::int64_t stored() const
    {
        struct stat info {};
        ::fstat(fd_, &info);
        return static_cast<std::int64_t>(info.st_blocks) * 512;
    }
    std::filesystem::path records() const { return image_.string() + ".runs"; }

    test_support::TempDir dir_;
    std::filesystem::path image_;
    int fd_ = -1;
};

// A drive filled end to end with blocks that carry their own position keeps a record or two, not
// the drive's size, and reads back byte for byte, in this process and in the next.
TEST_F(ImageStoreTest, BlocksThatCarryTheirPositionAreKeptAsOneRecord)
{
    constexpr std::int64_t kChunk = 4 << 20;
    constexpr std::int64_t kFilled = 64LL << 20;
    {
        ImageStore store(fd_, records());
        for (std::int64_t at = 0; at < kFilled; at += kChunk) {
            const std::string chunk = stamped(at, kChunk, 7);
            ASSERT_EQ(store.write(chunk.data(), kChunk, at), kChunk);
        }
        EXPECT_EQ(store.runs().size(), 1u);
        EXPECT_EQ(store.runs().front().end, kFilled);
        EXPECT_EQ(store.flush(), 0);
    }
    EXPECT_LT(stored(), 1 << 20);
    EXPECT_LT(std::filesystem::file_size(records()), 4096u);

    ImageStore again(fd_, records());
    for (const std::int64_t at : {std::int64_t{0}, kFilled / 2 + 512, kFilled - kChunk}) {
        EXPECT_EQ(readBack(again, at, kChunk), stamped(at, kChunk, 7)) << at;
    }
    // Unaligned reads, and reads across the run's end into what was never written (zeros).
    EXPECT_EQ(readBack(again, 1000, 100), stamped(512, 1024, 7).substr(488, 100));
    EXPECT_EQ(readBack(again, kFilled - 256, 512),
              stamped(kFilled - 512, 512, 7).substr(256) + std::string(256, '\0'));
}

// What does not carry its position goes into the image; a write over part of a recorded run keeps
// the rest of that run's units as they were. Blocks that wrapped (a counterfeit drive: the
// position they carry is not where they landed) are a record too.
TEST_F(ImageStoreTest, OtherDataAndPartialOverwritesReadBackExactly)
{
    ImageStore store(fd_, records());
    const std::string run = stamped(0, 64 << 10, 3);
    ASSERT_EQ(store.write(run.data(), 64 << 10, 0), 64 << 10);
    const std::string data = noise(1000, 1);
    ASSERT_EQ(store.write(data.data(), 1000, 10'000), 1000);
    std::string expected = run;
    expected.replace(10'000, 1000, data);
    EXPECT_EQ(readBack(store, 0, 64 << 10), expected);
    EXPECT_EQ(store.runs().size(), 2u);

    const std::int64_t realBytes = 4LL << 30;
    const std::string wrapped = stamped(realBytes, 8192, 5, 0);  // says 4 GiB, lands at 0
    ASSERT_EQ(store.write(wrapped.data(), 8192, 0), 8192);
    EXPECT_EQ(readBack(store, 0, 8192), wrapped);
    EXPECT_EQ(readBack(store, 8192, 1808), expected.substr(8192, 1808));
}

// Records made for another image (the drive was replaced in the world) are never read against
// this one; raw data is bounded, and a write past the bound fails as on a full device.
TEST_F(ImageStoreTest, RecordsOfAnotherImageAreIgnoredAndRawDataIsBounded)
{
    {
        ImageStore store(fd_, records());
        const std::string run = stamped(0, 8192, 9);
        ASSERT_EQ(store.write(run.data(), 8192, 0), 8192);
    }
    const std::filesystem::path other = dir_.path() / "rdisk5";
    const int replaced = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(replaced, 0);
    ASSERT_EQ(::ftruncate(replaced, 1 << 20), 0);
    {
        ImageStore store(replaced, records());
        EXPECT_TRUE(store.runs().empty());
        std::string bytes(8192, 'x');
        EXPECT_EQ(store.read(bytes.data(), 8192, 0), 8192);
        EXPECT_EQ(bytes, std::string(8192, '\0'));
    }
    ::close(replaced);

    constexpr std::int64_t kLimit = 8 << 20;
    ImageStore store(fd_, records(), kLimit);
    const std::string block = noise(1 << 20, 2);
    ssize_t last = 0;
    for (std::int64_t at = 0; at < 4 * kLimit; at += 1 << 20) {
        last = store.write(block.data(), 1 << 20, at);
        if (last < 0) {
            break;
        }
    }
    EXPECT_EQ(last, -ENOSPC);
    EXPECT_LE(stored(), kLimit);
}

}  // namespace
}  // namespace tarnwell::sim
