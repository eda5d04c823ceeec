/*
 * Tests the JSON form of the records and the Base64 helpers in both directions. Encoding is
 * compared with literal text, which pins key names, member order and number format, and decoding
 * is compared with the record the text came from. Further tests feed in altered or handwritten
 * text and expect a WireError, or an absent value from Base64. Helpers build the sample records,
 * and fullPlan is the base that several plan tests copy and change. An intended change to the wire
 * form therefore means changing the literals here as well.
 */
#include "model/Wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace tarnwell::wire {
namespace {

// An event with the fields given and none of the rest, as the worker makes them.
OperationEvent eventOf(std::optional<DiskStage> stage = {}, std::optional<double> progress = {},
                     std::optional<double> eta = {}, std::optional<DiskResult> result = {},
                     std::optional<DiskIssue> issue = {}, std::optional<double> bytesPerSecond = {},
                     std::optional<std::int64_t> unreadableBytes = {},
                     std::optional<std::int64_t> unreadableAreas = {})
{
    // There is no parameter for regionBytes or regions, so both stay unset; the test that needs
    // them sets them on the returned event.
    OperationEvent e;
    e.stage = stage;
    e.progress = progress;
    e.etaSeconds = eta;
    e.result = std::move(result);
    e.issue = issue;
    e.bytesPerSecond = bytesPerSecond;
    e.unreadableBytes = unreadableBytes;
    e.unreadableAreas = unreadableAreas;
    return e;
}

// Sets the two members a reader requires plus realBytes. The written and read-back amounts, speeds
// and file systems stay absent unless a test fills them in.
CapacityFinding finding(bool full, std::int64_t positions, std::optional<std::int64_t> realBytes)
{
    CapacityFinding found;
    found.full = full;
    found.positions = positions;
    found.realBytes = realBytes;
    return found;
}

// The ends of the 64-bit ranges, used to show that no integer is narrowed or passed through a
// double on its way.
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

// A valid plan with volume and cluster set, but full, image and autoFileSystem left alone. The
// disk's registry ID is the largest unsigned value, and the last device lacks both of its optional
// members. Other tests search its encoded text for fragments, so changing a value here can break
// them.
DiskPlan fullPlan()
{
    DiskPlan plan;
    plan.action = DiskAction::format;
    plan.disk = {"disk4", kU64Max, 64'000'000'000, 512};
    plan.volume = VolumeIdentity{"disk4s2", 4'294'967'296, 30'000'000'000, 209'735'680};
    plan.fileSystem = FileSystem::exfat;
    plan.scheme = PartitionScheme::mbr;
    plan.label = "MY STICK";
    plan.cluster = 131'072;
    plan.confirmation = "";
    plan.affectedDevices = {
        {"disk4s1", 901, 209'715'200, 20'480, "EFI"},
        {"disk4s2", 4'294'967'296, 30'000'000'000, 209'735'680, "Microsoft Basic Data"},
        {"disk5s1", std::nullopt, 1'000, std::nullopt, "41504653-0000-11AA-AA11-00306543ECAC"},
    };
    return plan;
}

// Compares whole strings, so a reordered member, an added space or an unwanted optional key fails
// the test.
TEST(WirePlan, WritesCompactMembersInTableOrder)
{
    EXPECT_EQ(
        encode(fullPlan()),
        R"({"action":"Format volume","disk":{"bsd":"disk4","registryID":18446744073709551615,)"
        R"("bytes":64000000000,"sectorBytes":512},"volume":{"bsd":"disk4s2",)"
        R"("registryID":4294967296,"bytes":30000000000,"offset":209735680},)"
        R"("fileSystem":"exFAT","scheme":"MBR","label":"MY STICK","cluster":131072,)"
        R"("confirmation":"","affectedDevices":[{"id":"disk4s1","registryID":901,)"
        R"("bytes":209715200,"offset":20480,"content":"EFI"},{"id":"disk4s2",)"
        R"("registryID":4294967296,"bytes":30000000000,"offset":209735680,)"
        R"("content":"Microsoft Basic Data"},{"id":"disk5s1","bytes":1000,)"
        R"("content":"41504653-0000-11AA-AA11-00306543ECAC"}]})");

    // File system and label are not set here, so the expected "FAT32" and "" also pin the defaults
    // of DiskPlan. Volume and cluster must vanish, while the empty device list must still appear.
    DiskPlan minimal;
    minimal.action = DiskAction::reset;
    minimal.disk = {"disk9", 0, 1, 4'096};
    minimal.scheme = PartitionScheme::gpt;
    minimal.confirmation = "ERASE disk9";
    EXPECT_EQ(encode(minimal),
              R"({"action":"Reset partitions","disk":{"bsd":"disk9","registryID":0,"bytes":1,)"
              R"("sectorBytes":4096},"fileSystem":"FAT32","scheme":"GPT","label":"",)"
              R"("confirmation":"ERASE disk9","affectedDevices":[]})");
}

TEST(WirePlan, RoundTripsThroughJsonAndBase64)
{
    DiskPlan check = fullPlan();
    check.action = DiskAction::check;
    check.volume.reset();
    check.full = true;
    // The closing brace in the pattern shows that full comes last here, after the device list,
    // when no image or autoFileSystem follows.
    EXPECT_NE(encode(check).find(R"(,"full":true})"), std::string::npos) << encode(check);
    DiskPlan automatic = check;
    automatic.autoFileSystem = true;
    EXPECT_NE(encode(automatic).find(R"(,"full":true,"autoFileSystem":true})"), std::string::npos)
        << encode(automatic);
    EXPECT_EQ(encode(fullPlan()).find("\"full\""), std::string::npos);
    // Inserting at position 1 puts the new member just behind the opening brace. The base plan
    // writes no "full" of its own, so the string "yes" is the only value there and must be refused
    // as not a boolean.
    EXPECT_THROW(decodePlan(encode(fullPlan()).insert(1, R"("full":"yes",)")), WireError);
    DiskPlan withText = fullPlan();
    withText.label = "Caf\xC3\xA9\n\"q\"";  // not a valid label, but the wire must carry it intact
    withText.confirmation = "ERASE disk4";
    DiskPlan image = check;
    image.action = DiskAction::writeImage;
    image.full = false;
    // The false is verify, which must show up as "verify":false. The 64 letters stand for a
    // checksum, carried as plain text.
    image.image = ImageSpec{"debian.img.xz", 4'000'000'000, 1'000'000'000, false,
                            std::string(64, 'f'), "SHA256SUMS"};
    EXPECT_NE(encode(image).find(R"("image":{"name":"debian.img.xz","bytes":4000000000,)"
                                 R"("mappedBytes":1000000000,"verify":false,"sha256":")"),
              std::string::npos)
        << encode(image);
    DiskPlan saved = check;
    saved.action = DiskAction::saveImage;
    saved.image = ImageSpec{"stick.img", 16, {}, true, {}, {}};
    // With verify on and the optionals empty, only name and bytes remain. The second brace closes
    // the plan, so nothing may follow the image.
    EXPECT_NE(encode(saved).find(R"("image":{"name":"stick.img","bytes":16}})"), std::string::npos);
    // Includes a default plan, so a record with nothing filled in must survive the trip as well.
    for (const DiskPlan& plan : {fullPlan(), withText, check, automatic, DiskPlan{}, image, saved}) {
        const std::string json = encode(plan);
        // The label of withText holds a real line feed. It must leave as an escape, so that a
        // message stays on one line.
        EXPECT_EQ(json.find('\n'), std::string::npos);
        EXPECT_EQ(decodePlan(json), plan);
        const auto bytes = base64Decode(base64Encode(json));
        // An assertion rather than an expectation, because the next line dereferences the
        // optional.
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(decodePlan(*bytes), plan);
    }
}

TEST(WirePlan, NullIsAbsentAndUnknownMembersAreIgnored)
{
    // Members come in a different order from the writer's, with nulls for optionals and unknown
    // keys at the top level, in the disk and in a device. None of this may disturb the known
    // values.
    const DiskPlan plan = decodePlan(
        R"({"affectedDevices":[{"id":"disk4s1","registryID":null,"bytes":5,"offset":null,)"
        R"("content":"EFI","extra":[1,2]}],"confirmation":"x","label":"L","scheme":"GPT",)"
        R"("fileSystem":"FAT32","volume":null,"future":{"a":1},"disk":{"bsd":"disk4",)"
        R"("registryID":7,"bytes":9,"sectorBytes":512,"note":"n"},"action":"Read scan"})");
    EXPECT_EQ(plan.action, DiskAction::scan);
    EXPECT_EQ(plan.disk, (DiskIdentity{"disk4", 7, 9, 512}));
    EXPECT_EQ(plan.volume, std::nullopt);
    EXPECT_EQ(plan.cluster, std::nullopt);
    // Stops the test if the list has another size, since the next check reads its first element.
    ASSERT_EQ(plan.affectedDevices.size(), 1u);
    EXPECT_EQ(plan.affectedDevices[0],
              (VolumeSnapshot{"disk4s1", std::nullopt, 5, std::nullopt, "EFI"}));
}

// Each row replaces or removes one member of a valid plan; every one must make it unreadable.
TEST(WirePlan, UnreadablePlans)
{
    const std::string base = encode(fullPlan());
    // Replaces the first match only, so a fragment must be long enough to hit the intended member.
    // If it is no longer in the base text, the expectation names it and replace then throws for
    // the invalid position.
    const auto with = [&](const std::string& from, const std::string& to) {
        const auto at = base.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        std::string text = base;
        return text.replace(at, from.size(), to);
    };
    // Most rows keep the text valid JSON, so that the member check is what refuses it. For a null
    // disk, for example, the old object moves to an unknown key "y". The last rows break the outer
    // form instead: trailing text, a second object, an enclosing array, no text, or a missing
    // final brace.
    const std::pair<const char*, std::string> rows[] = {
        {"lower-case action", with(R"("Format volume")", R"("format volume")")},
        {"case name as action", with(R"("Format volume")", R"("format")")},
        {"lower-case file system", with(R"("exFAT")", R"("exfat")")},
        {"lower-case scheme", with(R"("MBR")", R"("mbr")")},
        {"missing action", with(R"("action":"Format volume",)", "")},
        {"missing affected devices", with(R"(,"affectedDevices":[)", R"(,"x":[)")},
        {"null label", with(R"("MY STICK")", "null")},
        {"null disk", with(R"("disk":{"bsd":"disk4")", R"("disk":null,"y":{"bsd":"disk4")")},
        {"disk as array", with(R"("disk":{"bsd":"disk4","registryID":18446744073709551615,)"
                               R"("bytes":64000000000,"sectorBytes":512})",
                               R"("disk":["disk4"])")},
        {"volume as string",
         with(R"("volume":{"bsd":"disk4s2")", R"("volume":"disk4s2","z":{"bsd":"")")},
        {"cluster as float", with("131072", "131072.0")},
        {"cluster with exponent", with("131072", "1.31072e5")},
        {"cluster as string", with("131072", R"("131072")")},
        {"label as number", with(R"("MY STICK")", "7")},
        {"affected device as string", with(R"([{"id":"disk4s1")", R"(["disk4s1",{"id":"disk4s1")")},
        {"snapshot without content", with(R"(,"content":"EFI")", "")},
        {"snapshot registry ID negative", with(R"("registryID":901)", R"("registryID":-901)")},
        {"volume registry ID above 64 bits",
         with(R"("registryID":4294967296,"bytes":30000000000,"offset":209735680},)",
              R"("registryID":18446744073709551616,"bytes":30000000000,"offset":209735680},)")},
        {"trailing text", base + "x"},
        {"two objects", base + base},
        {"array", "[" + base + "]"},
        {"empty", ""},
        {"truncated", base.substr(0, base.size() - 1)},
    };
    // The row's name is printed on failure, as the texts themselves are long and much alike.
    for (const auto& [what, text] : rows) {
        EXPECT_THROW(decodePlan(text), WireError) << what;
    }
}

// Integers cross exactly over their whole range and nothing outside it is read.
TEST(WireIntegers, ExactAtTheLimits)
{
    // The third row uses 2^53 + 1, or 9007199254740993, the first whole number a double cannot
    // hold. A detour through floating point would return 9007199254740992 and fail the comparison.
    const DiskIdentity extremes[] = {
        {"disk1", 0, kI64Min, kI64Min},
        {"disk1", kU64Max, kI64Max, kI64Max},
        {"disk1", std::uint64_t{1} << 53 | 1, (std::int64_t{1} << 53) + 1, -1},
    };
    for (const auto& identity : extremes) {
        EXPECT_EQ(decodeDiskIdentity(encode(identity)), identity) << encode(identity);
    }
    // Reads the limits from handwritten digits, so that a mistake shared by writer and reader
    // cannot hide in the round trip above.
    EXPECT_EQ(
        decodeDiskIdentity(R"({"bsd":"d","registryID":18446744073709551615,)"
                           R"("bytes":-9223372036854775808,"sectorBytes":9223372036854775807})"),
        (DiskIdentity{"d", kU64Max, kI64Min, kI64Max}));

    // Places the raw text of two values into an otherwise valid object. Quotes, exponents or
    // brackets in an argument reach the parser as they are.
    const auto identity = [](const std::string& registryID, const std::string& bytes) {
        return R"({"bsd":"d","registryID":)" + registryID + R"(,"bytes":)" + bytes +
               R"(,"sectorBytes":512})";
    };
    // Each row has one bad value and one good one, so the cause of a refusal is clear. The value
    // 18446744073709551615 is a fine registry ID but too big for the signed bytes; one more than
    // that no longer fits 64 bits and is parsed as a float.
    const std::pair<std::string, std::string> unreadable[] = {
        {"18446744073709551616", "1"},
        {"-1", "1"},
        {"1.0", "1"},
        {"1e3", "1"},
        {"\"1\"", "1"},
        {"true", "1"},
        {"null", "1"},
        {"1", "9223372036854775808"},
        {"1", "-9223372036854775809"},
        {"1", "18446744073709551615"},
        {"1", "2.5"},
        {"1", "1E2"},
        {"1", "[1]"},
    };
    for (const auto& [registryID, bytes] : unreadable) {
        EXPECT_THROW(decodeDiskIdentity(identity(registryID, bytes)), WireError)
            << registryID << ' ' << bytes;
    }

    const VolumeIdentity volume{"disk1s1", kU64Max, kI64Max, kI64Min};
    EXPECT_EQ(decodeVolumeIdentity(encode(volume)), volume);
    // The extreme values show that a range is carried as two plain signed numbers, with no
    // arithmetic on them.
    const UnreadableRange range{kI64Max, kI64Min};
    EXPECT_EQ(decodeUnreadableRange(encode(range)), range);
    EXPECT_THROW(decodeUnreadableRange(R"({"offset":0})"), WireError);
    EXPECT_THROW(decodeUnreadableRange(R"({"offset":0,"length":1.5})"), WireError);
}

TEST(WireEvent, RoundTripsAndWritesTableOrder)
{
    DiskResult scan;
    scan.readableBytes = 63'999'000'000;
    scan.unreadableBytes = 1'000'000;
    // An offset one below the signed limit must appear digit for digit in the expected text.
    scan.ranges = std::vector<UnreadableRange>{{4'096, 512}, {kI64Max - 1, 1}};
    DiskResult reset;
    reset.fileSystem = FileSystem::fat32;
    reset.usableBytes = 31'000'000'000;
    reset.clusterBytes = 16'384;
    reset.scheme = PartitionScheme::mbr;
    // A present, empty list must be written as [] and come back present. The row for a default
    // DiskResult below shows the absent case, {}.
    DiskResult noRanges;
    noRanges.ranges = std::vector<UnreadableRange>{};
    DiskResult timed;
    timed.readableBytes = 1'000'000;
    // A zero that is present has to be written; it differs from a count that was not given.
    timed.unreadableBytes = 0;
    timed.ranges = std::vector<UnreadableRange>{};
    timed.scanSeconds = 2.5;
    DiskResult checked = timed;
    checked.smartBefore = SmartReading{};
    // The fields are set by position, and empty braces mark values the drive did not report. Those
    // must be missing from the text, while the reallocated count of 0 must be there.
    checked.smartAfter = SmartReading{true, false, 0, 8, {}, 28712, 33, {}, {}};
    DiskResult repair;
    repair.fileSystem = FileSystem::fat32;
    // The note holds a backslash and a letter t, not a tab. JSON doubles the backslash, as the
    // expected text shows.
    repair.notes = std::vector<std::string>{"Removed the volume label 'TAB\\tX'"};
    DiskResult stopped;
    stopped.readableBytes = 1'899'934'464;
    stopped.unreadableBytes = 65'536;
    stopped.ranges = std::vector<UnreadableRange>{{4'096, 65'536}};
    stopped.stoppedAt = 1'900'000'000;

    DiskResult counterfeit = reset;
    // Capacity is set before scanSeconds here but expected after it, since the writer's order
    // counts and not the order of assignment.
    counterfeit.capacity = finding(false, 97, 7'800'000'000);
    counterfeit.scanSeconds = 61.5;
    DiskResult fullCheck;
    fullCheck.capacity = finding(true, 88, std::nullopt);
    // A stop at position 0 is still a stop, so the zero must be written.
    fullCheck.stoppedAt = 0;
    DiskResult written;
    written.notes = std::vector<std::string>{"n"};
    written.imageBytes = 5'000'000'001;
    written.verified = true;
    written.imageSha256 = std::string(64, 'a');
    written.checksumMatched = "SHA256SUMS";
    written.mapReread = false;
    DiskResult tiny;
    // Fills every optional member of a capacity finding, which pins their order. Speeds are
    // doubles and print with a fraction, as 12500000.0, while the byte counts do not.
    tiny.capacity = finding(true, 40, 2'621'440);
    tiny.capacity->writtenBytes = 2'621'440;
    tiny.capacity->readBackBytes = 2'621'440;
    tiny.capacity->writeBytesPerSecond = 12.5e6;
    tiny.capacity->readBytesPerSecond = 30e6;
    tiny.capacity->tooSmallFor = FileSystem::fat32;
    tiny.capacity->wouldFit = FileSystem::exfat;

    // Pairs an event with the exact text it must become; the same pair is then used for reading.
    struct Row {
        OperationEvent event;
        const char* json;
    };
    const Row rows[] = {
        {eventOf({}, {}, {}, counterfeit, {}),
         R"({"result":{"fileSystem":"FAT32","usableBytes":31000000000,"clusterBytes":16384,)"
         R"("scheme":"MBR","scanSeconds":61.5,"capacity":{"full":false,"positions":97,)"
         R"("realBytes":7800000000}}})"},
        {eventOf({}, {}, {}, fullCheck, {}),
         R"({"result":{"stoppedAt":0,"capacity":{"full":true,"positions":88}}})"},
        {eventOf({}, {}, {}, written, {}),
         R"({"result":{"notes":["n"],"imageBytes":5000000001,"verified":true,"imageSha256":")"
         R"(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
         R"("checksumMatched":"SHA256SUMS","mapReread":false}})"},
        {eventOf({}, {}, {}, tiny, {}),
         R"({"result":{"capacity":{"full":true,"positions":40,"realBytes":2621440,)"
         R"("writtenBytes":2621440,"readBackBytes":2621440,"writeBytesPerSecond":12500000.0,)"
         R"("readBytesPerSecond":30000000.0,"tooSmallFor":"FAT32","wouldFit":"exFAT"}}})"},
        {eventOf(DiskStage::checkingCapacity, 0.5, {}, {}, {}, 30e6),
         R"({"stage":"Checking capacity","progress":0.5,"bytesPerSecond":30000000.0})"},
        {eventOf(DiskStage::checking, {}, {}, {}, {}), R"({"stage":"Checking the selected device"})"},
        {eventOf(DiskStage::scanning, 0.25, 12.5, {}, {}),
         R"({"stage":"Reading physical drive","progress":0.25,"etaSeconds":12.5})"},
        {eventOf({}, {}, {}, scan, {}),
         R"({"result":{"readableBytes":63999000000,"unreadableBytes":1000000,"ranges":[)"
         R"({"offset":4096,"length":512},{"offset":9223372036854775806,"length":1}]}})"},
        {eventOf({}, {}, {}, reset, {}),
         R"({"result":{"fileSystem":"FAT32","usableBytes":31000000000,"clusterBytes":16384,)"
         R"("scheme":"MBR"}})"},
        {eventOf({}, {}, {}, noRanges, {}), R"({"result":{"ranges":[]}})"},
        {eventOf({}, {}, {}, timed, {}),
         R"({"result":{"readableBytes":1000000,"unreadableBytes":0,"ranges":[],"scanSeconds":2.5}})"},
        {eventOf({}, {}, {}, checked, {}),
         R"({"result":{"readableBytes":1000000,"unreadableBytes":0,"ranges":[],"scanSeconds":2.5,)"
         R"("smartBefore":{"available":false},"smartAfter":{"available":true,"passed":false,)"
         R"("reallocated":0,"pending":8,"powerOnHours":28712,"temperature":33}}})"},
        {eventOf({}, {}, {}, repair, {}),
         R"({"result":{"fileSystem":"FAT32","notes":["Removed the volume label 'TAB\\tX'"]}})"},
        {eventOf({}, {}, {}, stopped, {}),
         R"({"result":{"readableBytes":1899934464,"unreadableBytes":65536,"ranges":[)"
         R"({"offset":4096,"length":65536}],"stoppedAt":1900000000}})"},
        {eventOf({}, {}, {}, DiskResult{}, {}), R"({"result":{}})"},
        {eventOf(DiskStage::scanning, 0.5, 3.0, {}, {}, 132e6, 131'072, 1),
         R"({"stage":"Reading physical drive","progress":0.5,"etaSeconds":3.0,)"
         R"("bytesPerSecond":132000000.0,"unreadableBytes":131072,"unreadableAreas":1})"},
        {eventOf({}, {}, {}, {}, DiskIssue::fat32TooLarge), R"({"issue":"fat32TooLarge"})"},
        {eventOf(), "{}"},
    };
    for (const auto& row : rows) {
        // Checking the text before decoding it separates the two directions: a wrong literal
        // points at the writer, a wrong event at the reader.
        const std::string json = encode(row.event);
        EXPECT_EQ(json, row.json);
        EXPECT_EQ(decodeEvent(json), row.event) << row.json;
    }
    // A result also has its own encode and decode, without an event around it.
    EXPECT_EQ(decodeResult(encode(scan)), scan);

    // The surface map's regions ride on a progress event; a reader that does not know the keys
    // ignores them.
    OperationEvent mapped = eventOf(DiskStage::scanning, 0.5);
    mapped.regionBytes = 1'048'576;
    // The speed of a region is an integer, so it is expected as 132000000, unlike the event's own
    // speed, which would end in ".0".
    mapped.regions = std::vector<RegionSample>{{0, 132'000'000, false}, {1, 0, true}};
    const std::string line = encode(mapped);
    EXPECT_EQ(line, R"({"stage":"Reading physical drive","progress":0.5,"regionBytes":1048576,)"
                    R"("regions":[{"index":0,"bytesPerSecond":132000000,"unreadable":false},)"
                    R"({"index":1,"bytesPerSecond":0,"unreadable":true}]})");
    EXPECT_EQ(decodeEvent(line), mapped);
    EXPECT_THROW(decodeEvent(R"({"regions":[{"index":0,"bytesPerSecond":1,"unreadable":1}]})"),
                 WireError);
    EXPECT_EQ(decodeResult(encode(reset)), reset);
    // A key this reader does not know is passed over.
    EXPECT_EQ(decodeResult(R"({"fileSystem":"FAT32","later":[1,{"x":2}]})").fileSystem,
              FileSystem::fat32);
    // The kind of a list and of its elements is checked separately: a bare string is refused here,
    // and a list holding a number further down.
    EXPECT_THROW(decodeResult(R"({"notes":"one"})"), WireError);
    EXPECT_THROW(decodeResult(R"({"capacity":{"full":1,"positions":3}})"), WireError);
    EXPECT_THROW(decodeResult(R"({"capacity":{"full":true}})"), WireError);
    EXPECT_THROW(decodeResult(R"({"notes":[1]})"), WireError);
}

TEST(WireEvent, NonFiniteNumbersCannotBeEncoded)
{
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Each bad number is tried once as progress and once as time left, with a valid value in the
    // other place, so neither check can cover for the other.
    for (const double bad : {kInf, -kInf, kNaN}) {
        EXPECT_THROW(encode(eventOf(DiskStage::scanning, bad, 1.0)), WireError);
        EXPECT_THROW(encode(eventOf(DiskStage::scanning, 0.5, bad)), WireError);
    }
    // The largest finite double is still allowed. It must come back exactly equal, so the written
    // digits have to identify the value fully.
    const std::string extreme =
        encode(eventOf({}, 0.0, std::numeric_limits<double>::max()));
    EXPECT_EQ(decodeEvent(extreme).etaSeconds, std::numeric_limits<double>::max());
}

TEST(WireEvent, ReadingEvents)
{
    // Whole numbers are accepted where a double is expected, nulls count as absent, and the
    // unknown key is passed over.
    const auto event =
        decodeEvent(R"({"issue":null,"progress":1,"etaSeconds":0,"stage":"Reading physical drive",)"
                    R"("result":null,"later":"ignored"})");
    EXPECT_EQ(event, (eventOf(DiskStage::scanning, 1.0, 0.0)));

    // Covers wrong letter case, the enumerator's name in place of its listed string, wrong types,
    // missing required members and numbers too large for a double. The two-object row shows that
    // one call takes one message: a second object after a line feed is refused, not ignored.
    const char* unreadable[] = {
        R"({"issue":"MbrTooLarge"})",
        R"({"issue":"Label"})",
        R"({"stage":"reading physical drive"})",
        R"({"stage":"scanning"})",
        R"({"progress":"0.5"})",
        R"({"progress":1e400})",
        R"({"etaSeconds":-1e400})",
        R"({"result":[]})",
        R"({"result":{"fileSystem":"fat32"}})",
        R"({"result":{"ranges":{}}})",
        R"({"result":{"smartAfter":{"passed":true}}})",
        R"({"result":{"smartAfter":{"available":1}}})",
        R"({"result":{"smartBefore":{"available":true,"pending":"8"}}})",
        R"({"result":{"ranges":[null]}})",
        R"({"result":{"usableBytes":1.0}})",
        R"({"result":{"clusterBytes":9223372036854775808}})",
        R"({"stage":"Checking the selected device"} )"
        "\n{}",
        "null",
        "\"stage\"",
    };
    for (const char* text : unreadable) {
        EXPECT_THROW(decodeEvent(text), WireError) << text;
    }
}

TEST(WireText, InvalidUtf8CannotBeEncoded)
{
    DiskPlan plan = fullPlan();
    // The byte 0xFF cannot occur in UTF-8. The library's own exception must reach the caller as a
    // WireError.
    plan.label = "AB\xFF";
    EXPECT_THROW(encode(plan), WireError);
    // A reader meets only UTF-8: a stray lead byte inside a string is unreadable.
    EXPECT_THROW(decodePlan("{\"action\":\"Read scan\",\"label\":\"\xC3\"}"), WireError);
}

TEST(Base64, StandardAlphabetWithPadding)
{
    // The first rows grow by one byte each and so go through all three tail lengths. The bytes FB
    // FF BF split into 62, 63, 62, 63 and reach the last two letters of the alphabet. Strings with
    // zero bytes need an explicit length, or they would end at the first zero.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64Encode(bytes), text);
        EXPECT_EQ(base64Decode(text), bytes) << text;
    }
    // Holds each byte value once, including those above 127, which are negative where char is
    // signed.
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // Cutting 0 to 3 bytes leaves lengths 256, 255, 254 and 253, with remainders 1, 0, 2 and 1 on
    // division by three, so each kind of padding is met.
    for (std::size_t cut = 0; cut < 4; ++cut) {
        const std::string bytes = all.substr(cut);
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    }
}

TEST(Base64, StrictDecoding)
{
    // Rows whose length is not a multiple of four fail at once. The others reach the digit lookup
    // or the check for leftover bits: "Zm9=" fails the latter, because 9 stands for 61 and its low
    // bits are not zero.
    const char* invalid[] = {
        "Zg",          // missing padding
        "Zg=",         // short padding
        "Zm9v\n",      // line break
        "Zm9v\r\n",    //
        "Zm9v Zg==",   // inner space
        " Zm9v",       // leading space
        "Zg==Zg==",    // padding before the end
        "Zm=v",        //
        "=Zg=",        //
        "Z===",        //
        "====",        //
        "Zh==",        // bits below the last byte not zero
        "Zm9=",        //
        "Zm9-",        // URL-safe alphabet
        "Zm9_",        //
        "Zm\xC3\xA9",  // outside ASCII
    };
    // The quotes around the printed text make leading spaces and line breaks visible when a row
    // fails.
    for (const char* text : invalid) {
        EXPECT_EQ(base64Decode(text), std::nullopt) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace tarnwell::wire
