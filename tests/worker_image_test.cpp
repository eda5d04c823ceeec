// Writing and saving images through the built worker on simulated drives, with the caller's side
// as the coordinator runs it: the image opened here, its pipe handed over on the stop line.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "image/Sha256.h"
#include "image_harness.h"

namespace tarnwell::testing_worker {
namespace {

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kDiskBytes = 64 * kMiB;

json world(bool mounted = true)
{
    return {{"disks",
             json::array({{{"bsd", "disk4"},
                           {"registryID", 4000u},
                           {"bytes", kDiskBytes},
                           {"model", "Target"},
                           {"partitions", json::array({{{"fileSystem", "FAT32"},
                                                        {"name", "STICK"},
                                                        {"mounted", mounted}}})}},
                          {{"bsd", "disk5"}, {"registryID", 5000u}, {"bytes", kDiskBytes}}})}};
}

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::string bytes(n, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) {
        c = static_cast<char>(random() | 1);  // never zero: a written byte is always seen
    }
    return bytes;
}

// A sparse image: data at its start, in its middle and at its end, holes between.
fs::path makeImage(const fs::path& dir, const std::string& name, std::int64_t bytes)
{
    const fs::path path = dir / name;
    std::fstream file(path, std::ios::binary | std::ios::out | std::ios::trunc);
    const std::string a = randomBytes(3 * kMiB, 1);
    file.write(a.data(), static_cast<std::streamsize>(a.size()));
    file.seekp(bytes / 2);
    const std::string b = randomBytes(kMiB + 4096, 2);
    file.write(b.data(), static_cast<std::streamsize>(b.size()));
    file.seekp(bytes - 1000);
    const std::string c = randomBytes(1000, 3);
    file.write(c.data(), static_cast<std::streamsize>(c.size()));
    file.close();
    return path;
}

std::string readBytes(const fs::path& path, std::int64_t offset, std::int64_t length)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(offset);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    file.read(bytes.data(), length);
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

void fill(const fs::path& path, std::int64_t length, char value)
{
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    const std::string bytes(static_cast<std::size_t>(length), value);
    file.write(bytes.data(), length);
}

// The plan of an image action on the simulated stick.
DiskPlan planFor(DiskAction action)
{
    PlanRequest request;
    request.action = action;
    return makePlan(request);
}

int shell(const std::string& command)
{
    return std::system(command.c_str());
}

std::string sha256Of(const std::string& bytes)
{
    image::Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return image::hex(hash.finish());
}

struct WriteCase {
    const char* name;
    const char* compress;  // shell command that makes the file to write from image.img, or ""
    bool bmap;
    bool verify;
};

class WriteImageTest : public testing::TestWithParam<WriteCase> {};

// The image lands on the drive byte for byte (with a block map: its ranges only, the rest of the
// drive as it was), read back unless asked not to, with the stages and result the window shows.
TEST_P(WriteImageTest, WritesWhatTheImageHolds)
{
    const WriteCase& c = GetParam();
    const TempWorld w(world());
    const std::int64_t imageBytes = 20 * kMiB + 1000;  // not a whole number of sectors
    const fs::path plain = makeImage(w.dir(), "image.img", imageBytes);
    if (c.bmap) {
        ASSERT_EQ(shell("bmaptool -q create -o '" + (w.dir() / "image.img.bmap").string() + "' '" +
                        plain.string() + "'"),
                  0);
    }
    fs::path file = plain;
    if (*c.compress != '\0') {
        ASSERT_EQ(shell("cd '" + w.dir().string() + "' && " + c.compress), 0);
        file = w.dir() / (std::string("image.img.") + (std::string(c.compress).starts_with("xz") ? "xz" : "zst"));
    }
    const fs::path disk = w.dir() / "dev" / "rdisk4";
    fill(disk, imageBytes + kMiB, '\xEE');  // what the drive held before

    const ImageRun run = writeImage(w.dir(), planFor(DiskAction::writeImage), file.string(),
                                    c.verify);
    expectWellFormed(run.worker);
    ASSERT_TRUE(run.worker.result()) << run.worker.lines.back();
    EXPECT_EQ(run.problem, std::nullopt);
    const DiskResult result = *run.worker.result();

    const std::string written = readBytes(disk, 0, imageBytes);
    const std::string image = readBytes(plain, 0, imageBytes);
    if (c.bmap) {
        // Mapped: the data; a hole of the image: the drive's old bytes.
        EXPECT_EQ(written.substr(0, 3 * kMiB), image.substr(0, 3 * kMiB));
        EXPECT_EQ(written.substr(imageBytes / 2, kMiB + 4096), image.substr(imageBytes / 2, kMiB + 4096));
        EXPECT_EQ(written.substr(imageBytes - 1000), image.substr(imageBytes - 1000));
        EXPECT_EQ(written[static_cast<std::size_t>(8 * kMiB)], '\xEE');
        EXPECT_LT(*result.imageBytes, imageBytes / 2);
    } else {
        EXPECT_TRUE(written == image);
        EXPECT_EQ(result.imageBytes, imageBytes);
        // The stream's digest is taken when something compares it: the read-back here.
        EXPECT_EQ(result.imageSha256,
                  c.verify ? std::optional(sha256Of(image)) : std::optional<std::string>());
    }
    // The sector the image ends in keeps the drive's bytes past the image.
    EXPECT_EQ(readBytes(disk, imageBytes, 24), std::string(24, '\xEE'));
    EXPECT_EQ(result.verified, c.verify ? std::optional(true) : std::nullopt);

    const std::vector<DiskStage> stages = run.worker.stages();
    EXPECT_EQ(std::count(stages.begin(), stages.end(), DiskStage::unmounting), 1);
    EXPECT_NE(std::find(stages.begin(), stages.end(), DiskStage::writingImage), stages.end());
    EXPECT_EQ(std::find(stages.begin(), stages.end(), DiskStage::verifyingImage) != stages.end(),
              c.verify);
    // Written to the reviewed disk only.
    for (const json& line : w.log("writes.log")) {
        EXPECT_EQ(line.at("device"), "disk4") << line.dump();
        EXPECT_EQ(line.at("registryID"), 4000) << line.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, WriteImageTest,
    testing::Values(WriteCase{"Raw", "", false, true},
                    WriteCase{"RawUnverified", "", false, false},
                    WriteCase{"Xz", "xz -0 -T2 --block-size=4MiB -k image.img", false, true},
                    WriteCase{"ZstWithBlockMap", "zstd -q -k image.img", true, true},
                    WriteCase{"RawWithBlockMap", "", true, true}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// Refusals before anything is written: an image larger than the drive, a drive not confirmed.
TEST(WriteImage, RefusesBeforeWriting)
{
    const TempWorld w(world());
    const fs::path big = w.dir() / "big.img";
    { std::ofstream(big).put('x'); }
    fs::resize_file(big, kDiskBytes + 512);
    const ImageRun tooLarge = writeImage(w.dir(), planFor(DiskAction::writeImage), big.string());
    expectWellFormed(tooLarge.worker);
    EXPECT_EQ(tooLarge.worker.issue(), DiskIssue::imageTooLarge);
    EXPECT_EQ(tooLarge.worker.stages(), std::vector<DiskStage>{DiskStage::checking});

    const fs::path small = makeImage(w.dir(), "small.img", 4 * kMiB);
    DiskPlan unconfirmed = planFor(DiskAction::writeImage);
    unconfirmed.confirmation = "ERASE disk5";
    const ImageRun refused = writeImage(w.dir(), unconfirmed, small.string());
    EXPECT_EQ(refused.worker.issue(), DiskIssue::confirmation);
    EXPECT_TRUE(w.log("writes.log").empty());
}

// A checksum file beside the image is compared (it may name the compressed file); an image whose
// data does not match its block map's checksums is not passed as written.
TEST(WriteImage, ChecksumsBesideTheImage)
{
    const TempWorld w(world(false));
    const fs::path plain = makeImage(w.dir(), "image.img", 8 * kMiB);
    ASSERT_EQ(shell("cd '" + w.dir().string() + "' && xz -0 -k image.img && sha256sum image.img.xz > SHA256SUMS"), 0);
    const ImageRun matched =
        writeImage(w.dir(), planFor(DiskAction::writeImage), (w.dir() / "image.img.xz").string());
    ASSERT_TRUE(matched.worker.result()) << matched.worker.lines.back();
    EXPECT_EQ(matched.worker.result()->checksumMatched, "SHA256SUMS");

    std::ofstream(w.dir() / "image.img.xz.sha256") << std::string(64, '0') << "  image.img.xz\n";
    const ImageRun wrong =
        writeImage(w.dir(), planFor(DiskAction::writeImage), (w.dir() / "image.img.xz").string());
    EXPECT_EQ(wrong.worker.issue(), DiskIssue::imageChecksum);

    // A checksum of the image's data is compared even when nothing is read back.
    ASSERT_EQ(shell("cd '" + w.dir().string() + "' && sha256sum image.img > image.img.sha256"), 0);
    const ImageRun unverified = writeImage(w.dir(), planFor(DiskAction::writeImage),
                                           plain.string(), false);
    ASSERT_TRUE(unverified.worker.result()) << unverified.worker.lines.back();
    EXPECT_EQ(unverified.worker.result()->checksumMatched, "image.img.sha256");
    EXPECT_TRUE(unverified.worker.result()->imageSha256);
    std::ofstream(w.dir() / "image.img.sha256") << std::string(64, '1') << "  image.img\n";
    EXPECT_EQ(writeImage(w.dir(), planFor(DiskAction::writeImage), plain.string(), false)
                  .worker.issue(),
              DiskIssue::imageChecksum);
    fs::remove(w.dir() / "image.img.sha256");

    // Data changed after the block map was made (the size kept): the range's SHA-256 fails.
    ASSERT_EQ(shell("bmaptool -q create -o '" + (w.dir() / "image.img.bmap").string() + "' '" +
                    plain.string() + "'"), 0);
    fill(plain, 1, 'Z');
    const ImageRun changed = writeImage(w.dir(), planFor(DiskAction::writeImage), plain.string());
    EXPECT_EQ(changed.worker.issue(), DiskIssue::imageChecksum);
}

// A stop while writing says the drive is partly written; a drive swapped while the image is being
// written gets none of it, and the run ends on the change.
TEST(WriteImage, StopAndSwapMidWrite)
{
    const TempWorld w(world(false));
    const fs::path image = w.dir() / "image.img";
    std::ofstream(image, std::ios::binary) << randomBytes(static_cast<std::size_t>(48 * kMiB), 9);

    const ImageRun stopped = writeImage(
        w.dir(), planFor(DiskAction::writeImage), image.string(), true,
        [](PrivilegedRunner::StopLine& line, const std::string& text) {
            if (text.find("Writing image") != std::string::npos) {
                line.stop();
            }
        });
    expectWellFormed(stopped.worker);
    EXPECT_EQ(stopped.worker.issue(), DiskIssue::writeStopped);
    EXPECT_NE(std::string(message(DiskIssue::writeStopped)).find("partly written"), std::string::npos);

    bool struck = false;
    const ImageRun swapped = writeImage(
        w.dir(), planFor(DiskAction::writeImage), image.string(), true,
        [&](PrivilegedRunner::StopLine&, const std::string& text) {
            if (!struck && text.find("Writing image") != std::string::npos) {
                struck = true;
                const sim::World target = w.world();
                target.transact([&](sim::State& state) {
                    json event = {{"event", "replace"},
                                  {"disk", "disk4"},
                                  {"afterToolRuns", 1},
                                  {"with", {{"bytes", kDiskBytes}, {"model", "Newcomer"}}}};
                    target.applyEvent(state, sim::faultFromDescription(event, state));
                    return true;
                });
            }
        });
    expectWellFormed(swapped.worker);
    ASSERT_TRUE(struck);
    const auto issue = swapped.worker.issue();
    EXPECT_TRUE(issue == DiskIssue::changed || issue == DiskIssue::disconnected) << swapped.worker.lines.back();
    // The newcomer's medium holds nothing of the image.
    const std::string newcomer = readBytes(w.dir() / "dev" / "rdisk4", 0, kDiskBytes);
    EXPECT_EQ(newcomer.find_first_not_of('\0'), std::string::npos);
}

// Saving: the drive's bytes in a file made here, unreadable areas as zeros and reported as a scan
// reports them; a stop keeps no file.
TEST(SaveImage, SavesTheDriveWithItsUnreadableAreas)
{
    json description = world(false);
    description["disks"][0]["unreadable"] = json::array({{{"offset", 5 * kMiB}, {"length", 65536}}});
    const TempWorld w(description);
    const fs::path disk = w.dir() / "dev" / "rdisk4";
    const std::string content = randomBytes(static_cast<std::size_t>(kDiskBytes), 5);
    std::fstream(disk, std::ios::binary | std::ios::in | std::ios::out).write(content.data(), kDiskBytes);

    const fs::path target = w.dir() / "saved.img";
    const ImageRun run = runImageWorker(
        w.dir(), planFor(DiskAction::saveImage),
        std::make_shared<image::SaveSink>(target.string(), image::Compression::none, kDiskBytes,
                                          false));
    expectWellFormed(run.worker);
    ASSERT_TRUE(run.worker.result()) << run.worker.lines.back();
    const DiskResult result = *run.worker.result();
    EXPECT_EQ(result.unreadableBytes, 65536);
    EXPECT_EQ(result.ranges, (std::vector<UnreadableRange>{{5 * kMiB, 65536}}));
    std::string expected = content;
    std::fill_n(expected.begin() + 5 * kMiB, 65536, '\0');
    EXPECT_TRUE(readBytes(target, 0, kDiskBytes + 1) == expected);
    EXPECT_TRUE(w.log("writes.log").empty());

    const fs::path compressed = w.dir() / "saved.img.zst";
    const ImageRun packed = runImageWorker(
        w.dir(), planFor(DiskAction::saveImage),
        std::make_shared<image::SaveSink>(compressed.string(), image::Compression::zstd,
                                          kDiskBytes, false));
    ASSERT_TRUE(packed.worker.result());
    ASSERT_EQ(shell("zstd -q -d -c '" + compressed.string() + "' | cmp -s - '" + target.string() + "'"), 0);

    const fs::path stoppedFile = w.dir() / "stopped.img";
    const ImageRun stopped = runImageWorker(
        w.dir(), planFor(DiskAction::saveImage),
        std::make_shared<image::SaveSink>(stoppedFile.string(), image::Compression::none,
                                          kDiskBytes, false),
        [](PrivilegedRunner::StopLine& line, const std::string&) { line.stop(); });
    ASSERT_TRUE(stopped.worker.result());
    EXPECT_TRUE(stopped.worker.result()->stoppedAt);
    EXPECT_FALSE(fs::exists(stoppedFile));
}

}  // namespace
}  // namespace tarnwell::testing_worker
