// The caller's side of images: decompression, sizes, block maps, checksum files, descriptions,
// and the save sink's sparse file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image/BlockMap.h"
#include "image/Checksums.h"
#include "image/Encoder.h"
#include "image/Inspect.h"
#include "image/Sha256.h"
#include "image/Source.h"
#include "image/Transfer.h"
#include "testing/TempDir.h"

namespace tarnwell::image {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> sample(std::size_t bytes)
{
    // Half random, half runs: compressible enough to be quick, random enough to catch a lost byte.
    std::vector<std::uint8_t> data(bytes);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < bytes; ++i) {
        data[i] = (i / 65536) % 2 == 0 ? static_cast<std::uint8_t>(random()) : 0;
    }
    return data;
}

void writeFile(const fs::path& path, const std::vector<std::uint8_t>& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::vector<std::uint8_t> decodeAll(const fs::path& path, Compression& found)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint8_t head[8] = {};
    EXPECT_EQ(::pread(fd, head, sizeof head, 0), 8);
    found = compressionOf(head);
    auto decoder = makeDecoder(fd, found);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(300'000);  // not a divisor of anything
    for (std::size_t n; (n = decoder->read(buffer.data(), buffer.size())) > 0;) {
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
    }
    ::close(fd);
    return out;
}

// Every format, written by our encoder and by the system's own tool (xz with several blocks,
// gzip and bzip2 files of two concatenated members), decodes to the same bytes.
TEST(ImageFiles, DecodesEveryFormat)
{
    const test_support::TempDir dir;
    const auto data = sample(3'000'000);
    writeFile(dir.path() / "plain.img", data);
    struct Case {
        const char* name;
        std::vector<std::string> command;  // empty: our encoder
        Compression compression;
    };
    const std::string plain = (dir.path() / "plain.img").string();
    const std::vector<Case> cases{
        {"ours.zst", {}, Compression::zstd},
        {"ours.xz", {}, Compression::xz},
        {"ours.gz", {}, Compression::gzip},
        {"tool.xz", {"sh", "-c", "xz -T2 --block-size=500000 -c '" + plain + "'"}, Compression::xz},
        {"tool.gz", {"sh", "-c", "(head -c 1000000 '" + plain + "' | gzip -1; tail -c +1000001 '" + plain + "' | gzip -1)"}, Compression::gzip},
        {"tool.bz2", {"sh", "-c", "(head -c 1000000 '" + plain + "' | bzip2; tail -c +1000001 '" + plain + "' | bzip2)"}, Compression::bzip2},
        {"tool.zst", {"sh", "-c", "zstd -q -c '" + plain + "'"}, Compression::zstd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir.path() / c.name;
        if (c.command.empty()) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            auto encoder = makeEncoder(fd, c.compression);
            encoder->write(data.data(), 1'234'567);
            encoder->write(data.data() + 1'234'567, data.size() - 1'234'567);
            encoder->finish();
            ::close(fd);
        } else {
            ASSERT_EQ(std::system((c.command[2] + " > '" + path.string() + "'").c_str()), 0);
        }
        Compression found = Compression::none;
        EXPECT_EQ(decodeAll(path, found), data);
        EXPECT_EQ(found, c.compression);
        if (c.compression == Compression::xz) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_EQ(statedSize(fd, c.compression), static_cast<std::int64_t>(data.size()));
            ::close(fd);
        }
    }
    // A file cut short is damaged, not a shorter image.
    fs::copy_file(dir.path() / "tool.xz", dir.path() / "cut.xz");
    fs::resize_file(dir.path() / "cut.xz", fs::file_size(dir.path() / "cut.xz") / 2);
    Compression found = Compression::none;
    EXPECT_THROW(decodeAll(dir.path() / "cut.xz", found), ImageError);
}

TEST(ImageFiles, ChecksumFiles)
{
    const std::string a(64, 'a');
    const std::string B(64, 'B');
    const std::string list = a + "  other.img\n" + B + " *images/debian.img.xz\n";
    EXPECT_EQ(checksumFor(list, "debian.img.xz", false), std::string(64, 'b'));
    EXPECT_EQ(checksumFor(list, "debian.img", false), std::nullopt);
    EXPECT_EQ(checksumFor("SHA256 (debian.img.xz) = " + a + "\n", "debian.img.xz", false), a);
    // A NAME.sha256 file may hold the checksum alone, or one entry under another name.
    EXPECT_EQ(checksumFor(a + "\n", "debian.img.xz", true), a);
    EXPECT_EQ(checksumFor(a + "  renamed.img\r\n", "debian.img.xz", true), a);
    EXPECT_EQ(checksumFor(a + "  one.img\n" + B + "  two.img\n", "debian.img.xz", true), std::nullopt);
    EXPECT_EQ(checksumFor(std::string(63, 'a') + "  debian.img.xz\n", "debian.img.xz", false),
              std::nullopt);
}

std::string bmapText(const std::string& ranges, int mapped, const std::string& version = "2.0",
                     std::int64_t size = 20480)
{
    return "<?xml version=\"1.0\" ?>\n<bmap version=\"" + version + "\">\n<ImageSize> " +
           std::to_string(size) + " </ImageSize>\n<BlockSize> 4096 </BlockSize>\n<BlocksCount> " +
           std::to_string((size + 4095) / 4096) + " </BlocksCount>\n<MappedBlocksCount> " +
           std::to_string(mapped) +
           " </MappedBlocksCount>\n<ChecksumType> sha256 </ChecksumType>\n<BlockMap>\n" + ranges +
           "</BlockMap>\n</bmap>\n";
}

TEST(ImageFiles, BlockMaps)
{
    const std::string sum(64, 'c');
    const auto range = [&](const std::string& blocks) {
        return "<Range chksum=\"" + sum + "\"> " + blocks + " </Range>\n";
    };
    // The last range ends at the image's size, not at its last block's end.
    const BlockMap map = parseBlockMap(bmapText(range("0") + range("2-4"), 4, "2.0", 20000));
    EXPECT_TRUE(map.sha256);
    ASSERT_EQ(map.ranges.size(), 2u);
    EXPECT_EQ(map.ranges[0], (MappedRange{0, 4096, map.ranges[0].sha256}));
    EXPECT_EQ(map.ranges[1].offset, 8192);
    EXPECT_EQ(map.ranges[1].length, 20000 - 8192);
    EXPECT_EQ(map.mappedBytes, 4096 + 20000 - 8192);

    for (const std::string& bad : {
             std::string("not xml"),
             bmapText(range("2-4") + range("0"), 4),         // out of order
             bmapText(range("0-1") + range("1-2"), 4),       // overlapping
             bmapText(range("0") + range("5"), 2),           // past the image
             bmapText(range("0") + range("2-4"), 3),         // wrong mapped count
             bmapText(range("0"), 1, "3.0"),                 // unknown version
             bmapText("<Range> 0 </Range>\n", 1),            // no checksum
         }) {
        EXPECT_THROW(parseBlockMap(bad), ImageError) << bad;
    }

    // A block map's own checksum covers the file with the checksum zeroed.
    std::string text = bmapText(range("0"), 1);
    text.insert(text.find("<BlockMap>"),
                "<BmapFileChecksum> " + std::string(64, '0') + " </BmapFileChecksum>\n");
    Sha256 hash;
    hash.update(text.data(), text.size());
    const std::string own = hex(hash.finish());
    std::string signedText = text;
    signedText.replace(signedText.find(std::string(64, '0')), 64, own);
    EXPECT_NO_THROW(parseBlockMap(signedText));
    signedText.replace(signedText.find("<ImageSize> 20480"), 17, "<ImageSize> 20479");
    EXPECT_THROW(parseBlockMap(signedText), ImageError);
}

TEST(ImageFiles, DescribesWhatTheImageHolds)
{
    std::vector<std::uint8_t> head(4 << 20, 0);
    // An MBR with a FAT32 partition at 1 MiB (labelled) and a Linux one beyond the head.
    head[510] = 0x55;
    head[511] = 0xAA;
    const auto entry = [&](int i, std::uint8_t type, std::uint32_t first, std::uint32_t sectors) {
        const std::size_t at = 446 + static_cast<std::size_t>(i) * 16;
        head[at + 4] = type;
        for (int b = 0; b < 4; ++b) {
            head[at + 8 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(first >> (8 * b));
            head[at + 12 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(sectors >> (8 * b));
        }
    };
    entry(0, 0x0C, 2048, 524288);
    entry(1, 0x83, 526336, 4194304);
    std::uint8_t* boot = head.data() + 1'048'576;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    std::memcpy(boot + 82, "FAT32   ", 8);
    std::memcpy(boot + 71, "BOOTFS     ", 11);
    const auto lines = describeImage(head, 3'000'000'000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "MBR partition map with 2 partitions");
    EXPECT_EQ(lines[1], "Partition 1: FAT32 \"BOOTFS\" \u00B7 268.4 MB");
    EXPECT_EQ(lines[2], "Partition 2: Linux filesystem partition \u00B7 2.1 GB");

    std::vector<std::uint8_t> iso(64 << 10, 0);
    std::memcpy(iso.data() + 32769, "CD001", 5);
    std::memcpy(iso.data() + 32768 + 40, "Debian 12 amd64 n               ", 32);
    EXPECT_EQ(describeImage(iso, 700'000'000),
              std::vector<std::string>{"ISO 9660 volume \"Debian 12 amd64 n\""});
    EXPECT_TRUE(describeImage(std::vector<std::uint8_t>(8192, 0x5A), 8192).empty());
}

// A GPT's names and offsets come from the file: a name's control characters are shown escaped
// (an escape sequence would reach the terminal), and offsets near 2^64 read nothing past the head.
TEST(ImageFiles, DescribesAHostileGptSafely)
{
    std::vector<std::uint8_t> head(64 << 10, 0);
    head[510] = 0x55;
    head[511] = 0xAA;
    const auto put = [&](std::size_t at, std::uint64_t value, int width) {
        for (int b = 0; b < width; ++b) {
            head[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(value >> (8 * b));
        }
    };
    std::memcpy(head.data() + 512, "EFI PART", 8);
    put(512 + 72, 2, 8);      // entries at LBA 2
    put(512 + 80, 1, 4);      // one entry
    put(512 + 84, 128, 4);    // of 128 bytes
    head[1024] = 0xA2;        // a type GUID that is not zero
    put(1024 + 32, 2048, 8);  // first and last LBA
    put(1024 + 40, 4095, 8);
    const char name[] = "x\x1b]0;owned\x07";
    for (std::size_t c = 0; c + 1 < sizeof name; ++c) {
        put(1024 + 56 + 2 * c, static_cast<unsigned char>(name[c]), 2);
    }
    const auto lines = describeImage(head, 1 << 30);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"x\\x1b]0;owned\\x07\""), std::string::npos) << lines[1];

    // Entries said to lie just below 2^64 bytes, and a partition start there: nothing is read
    // out of the head (the sums used to wrap around to small offsets).
    for (const std::uint64_t lba : {0x1FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}) {
        put(512 + 72, lba, 8);
        EXPECT_EQ(describeImage(head, 1 << 30),
                  std::vector<std::string>{"GPT partition map with 0 partitions"});
    }
    put(512 + 72, 2, 8);
    put(1024 + 32, 0x1FFFFFFFFFFFFFFFULL, 8);
    EXPECT_EQ(describeImage(head, 1 << 30).size(), 2u);

    // An image that ends inside the GPT header: no map, and nothing read past its end.
    EXPECT_EQ(describeImage(std::span(head).first(512 + 80), 512 + 80),
              std::vector<std::string>{});
}

// The sink makes holes of zero blocks and keeps the image's size; a save that did not complete
// leaves no file at all.
TEST(ImageFiles, SaveSinkIsSparseAndAllOrNothing)
{
    const test_support::TempDir dir;
    const std::int64_t size = 64 << 20;
    for (const bool complete : {true, false}) {
        const std::string target = (dir.path() / (complete ? "a.img" : "b.img")).string();
        SaveSink sink(target, Compression::none, size, false);
        sink.start();
        std::vector<std::uint8_t> chunk(1 << 20, 0);
        for (std::int64_t at = 0; at < (complete ? size : size / 2); at += chunk.size()) {
            chunk[0] = at == 0 || at == size - (1 << 20) ? 0x42 : 0;  // data at both ends only
            ASSERT_EQ(::write(sink.workerEnd(), chunk.data(), chunk.size()),
                      static_cast<ssize_t>(chunk.size()));
        }
        sink.closeWorkerEnd();
        // Without the worker's result the sink has no failure of its own to tell, and keeps
        // nothing.
        EXPECT_EQ(sink.finish(complete), std::nullopt);
        if (!complete) {
            EXPECT_FALSE(fs::exists(target));
            continue;
        }
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_size, size);
        EXPECT_LT(info.st_blocks * 512, 1 << 20);  // two 4 KiB blocks of data, the rest holes
        std::ifstream in(target, std::ios::binary);
        in.seekg(size - (1 << 20));
        EXPECT_EQ(in.get(), 0x42);
    }
    // Nothing left behind in the folder but the one complete image.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_THROW(SaveSink((dir.path() / "a.img").string(), Compression::none, size, false), ImageError);
}

}  // namespace
}  // namespace tarnwell::image
