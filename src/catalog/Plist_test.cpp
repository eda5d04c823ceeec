/*
 * Feeds XML and binary property lists to parsePlist and checks what the typed readers return from
 * the resulting tree. Inputs come from hex text, from builders for flat, nested and chained
 * containers, or from sample files on disk. A parsed tree is handed to a Dict, which frees it, and
 * the readers then look up keys in it. The tests keep two kinds of failure apart: PlistParseError
 * for bytes that are no property list, and an IssueError carrying invalidDevice for input beyond
 * the bounds. Depth-sensitive cases run on a thread with a small stack, so recursion that grows
 * with the input crashes there.
 */
#include <pthread.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/DiskCatalog.h"
#include "catalog/PlistValues.h"
#include "catalog/testing/HostilePlists.h"

namespace tarnwell::DiskCatalog {
namespace {

using hostile::arrayOf;
using hostile::binaryPlist;
using hostile::nestedArrays;
using hostile::sharedLeaf;
using hostile::sharedTwicePerLevel;
using hostile::textObject;
using hostile::xmlPlist;

std::string fromHex(std::string_view hex)
{
    // Each pair of digits becomes one byte, so "6270" gives the two bytes 0x62 and 0x70. A last
    // digit without a partner is dropped, and std::stoi throws if a pair does not start with a hex
    // digit.
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// {DeviceIdentifier: "disk4", Size: -3, WholeDisk: true, Ratio: 1.5}, once as XML and once in the
// binary form (written by an independent property-list writer).
const std::string kXmlDisk = xmlPlist(
    "<dict><key>DeviceIdentifier</key><string>disk4</string><key>Ratio</key><real>1.5</real>"
    "<key>Size</key><integer>-3</integer><key>WholeDisk</key><true/></dict>");
const std::string kBinaryDisk = fromHex(
    "62706c6973743030d401020304050607085f10104465766963654964656e74696669657255526174"
    "696f5453697a655957686f6c654469736b556469736b34233ff800000000000013ffffffffffffff"
    "fd090811242a2f393f48510000000000000101000000000000000900000000000000000000000000"
    "000052");
const std::string kBinaryArray = fromHex(
    "62706c6973743030a101556469736b34080a000000000000010100000000000000020000000000000000000000"
    "0000000010");

TEST(PlistParse, ReadsXmlAndBinaryAlike)
{
    for (const auto& [form, bytes] :
         {std::pair{"xml", kXmlDisk}, std::pair{"binary", kBinaryDisk}}) {
        SCOPED_TRACE(form);
        const Dict disk(parsePlist(bytes));
        EXPECT_EQ(string(disk, "DeviceIdentifier"), "disk4");
        EXPECT_EQ(int64(disk, "Size"), -3);
        EXPECT_TRUE(flag(disk, "WholeDisk"));
        // 1.5 has a fractional part, so detail::number reports it as absent and the fallback 7
        // comes back instead of a rounded value.
        EXPECT_EQ(int64(disk, "Ratio", 7), 7);
    }
}

TEST(PlistParse, AnyTopLevelTypeParses)
{
    for (const auto& bytes : {xmlPlist("<array><string>disk4</string></array>"), kBinaryArray}) {
        const Dict parsed(parsePlist(bytes));
        EXPECT_EQ(plist_get_node_type(parsed.node()), PLIST_ARRAY);
        // A Dict may hold a node that is not a dictionary. Its get checks the node type before
        // asking the library, so a lookup in an array finds nothing.
        EXPECT_EQ(parsed.get("DeviceIdentifier"), nullptr);
    }
}

TEST(PlistParse, RejectsWhatIsNotAPropertyList)
{
    // The two binary entries fail at different checks. "bplist00garbage" has 15 bytes, fewer than
    // the 40 that the magic and the trailer need. The cut list has exactly 40 and passes that
    // check, but its trailer then starts at byte 8, which leaves no room for an offset table with
    // even one entry.
    const std::vector<std::string> rejected{
        "",
        "hello",
        "<plist>",
        xmlPlist("<dict><key>Size</key><integer>5</int"),
        "bplist00garbage",
        kBinaryDisk.substr(0, 40),
    };
    for (const auto& bytes : rejected) {
        SCOPED_TRACE(bytes);
        EXPECT_THROW(parsePlist(bytes), PlistParseError);
    }
}

// ---- Hostile answers ----

std::string flatArray(std::size_t values)
{
    // The array counts as a value too, so n elements make n + 1 values. Passing kMaxPlistNodes
    // therefore exceeds the budget, and the start-tag count refuses the text before the library
    // parses it.
    std::string body = "<array>";
    for (std::size_t i = 0; i < values; ++i) {
        body += "<true/>";
    }
    return xmlPlist(body + "</array>");
}

// Alternating dictionaries and arrays, so that taking a refused tree apart meets both.
std::string nestedDictsAndArrays(std::size_t levels)
{
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < levels; ++i) {
        // Each level adds two start tags, so 40,000 levels stay near 80,000. The extra <true/>
        // stands before the nested value: freeDeepTree descends into the last item, removes it on
        // the way back up, and then still finds this sibling to remove.
        open += i % 2 == 0 ? "<dict><key>k</key>" : "<array><true/>";
        // Closing tags go in at the front because the innermost level must close first. Two levels
        // give <dict><key>k</key><array><true/><true/></array></dict>.
        close.insert(0, i % 2 == 0 ? "</dict>" : "</array>");
    }
    return xmlPlist(open + "<true/>" + close);
}

// A chain of arrays, each holding the next one once: a proper tree `levels` deep.
std::string binaryChain(int levels)
{
    std::vector<std::string> objects;
    // Object i refers to object i + 1, so three levels give the references {1}, {2} and an empty
    // array.
    for (int i = 0; i + 1 < levels; ++i) {
        objects.push_back(arrayOf({i + 1}));
    }
    // The last array must be empty. checkBinaryGraph accepts a container at depth kMaxPlistDepth
    // only if it has no references, so a chain of exactly that many levels passes, and one more
    // level makes the array at the limit hold a reference.
    objects.push_back(arrayOf({}));
    return binaryPlist(objects);
}

// Runs `body` on a thread with a small stack, so that recursion as deep as the input would fail
// the test by crashing instead of passing on a large main-thread stack.
void onSmallStack(const std::function<void()>& body)
{
    // The ASSERT macros return from the enclosing function on failure, which is why this helper
    // returns void. Inside body they leave only body, not the test that called it.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
    pthread_t thread;
    // The thread gets its own heap copy through the void pointer and deletes it by way of the
    // unique_ptr. An exception must not leave body, since nothing on this thread catches it and
    // the process would end.
    auto* task = new std::function<void()>(body);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* argument) -> void* {
                      std::unique_ptr<std::function<void()>> owned(
                          static_cast<std::function<void()>*>(argument));
                      (*owned)();
                      return nullptr;
                  },
                  task),
              0);
    // Callers pass lambdas that capture their locals by reference, so the thread has to finish
    // before this function returns.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Gives the issue parsePlist raised, or nothing if the bytes were accepted. An accepted tree goes
// into a Dict and is freed on the calling thread, so the library's recursive free runs on the same
// small stack. Exceptions other than IssueError pass through.
std::optional<DiskIssue> refusal(const std::string& bytes)
{
    try {
        Dict parsed(parsePlist(bytes));
    } catch (const IssueError& error) {
        return error.issue();
    }
    return std::nullopt;
}

TEST(PlistBounds, HostileAnswersAreRefusedWithoutBuildingThem)
{
    const std::string sharedFixture = sharedTwicePerLevel(50);
    // Pins how small the input is: if every shared reference were expanded, the count would double
    // per level, to about 2^50 after 50 levels.
    EXPECT_EQ(sharedFixture.size(), 242u);
    // The cases stop at different checks. The oversized text fails on its byte count, and the
    // 200,000 arrays and the flat array on their start tags. The two XML cases that are only too
    // deep are parsed first, refused by withinBounds and taken apart by freeDeepTree. The binary
    // ones are refused by checkBinaryGraph before the library sees them: in the cycle, object 1
    // refers back to object 0, which is already marked, and the top object is marked from the
    // start, so a reference to itself is refused too.
    const std::vector<std::pair<std::string, std::string>> cases{
        // 200,000 nested arrays, about 3 MB: more values than the budget allows.
        {"nested arrays", nestedArrays(200'000)},
        // Within the value budget but far too deep to free recursively.
        {"deep within budget", nestedDictsAndArrays(40'000)},
        {"one level too deep", nestedArrays(kMaxPlistDepth + 1)},
        {"too many values", flatArray(kMaxPlistNodes)},
        {"larger than the cap",
         xmlPlist("<string>" + std::string(kMaxAnswerBytes, 'a') + "</string>")},
        {"binary shared twice per level", sharedFixture},
        {"binary cycle", binaryPlist({arrayOf({1}), arrayOf({0})})},
        {"binary top referenced", binaryPlist({arrayOf({0})})},
        {"binary leaf shared past the value budget", sharedLeaf(kMaxPlistNodes)},
        {"binary one level too deep", binaryChain(static_cast<int>(kMaxPlistDepth) + 1)},
    };
    onSmallStack([&] {
        for (const auto& [name, bytes] : cases) {
            EXPECT_EQ(refusal(bytes), DiskIssue::invalidDevice) << name;
        }
    });
}

TEST(PlistBounds, AnswersAtTheBoundsStillParse)
{
    onSmallStack([] {
        for (const std::string& bytes :
             {nestedArrays(kMaxPlistDepth), binaryChain(static_cast<int>(kMaxPlistDepth))}) {
            // The Dict is destroyed at the end of each pass, so this also shows that a tree of the
            // greatest accepted depth can be freed recursively within the small stack.
            Dict parsed(parsePlist(bytes));
            plist_t node = parsed.node();
            std::size_t depth = 0;
            // Follows the first item down and counts arrays, stopping when there is no item or the
            // item is not an array.
            for (; node && plist_get_node_type(node) == PLIST_ARRAY;
                 node = plist_array_get_item(node, 0)) {
                ++depth;
            }
            EXPECT_EQ(depth, kMaxPlistDepth);
        }
    });
}

// Binary writers store a text once however often it is used; the list of a disk tool names
// "DeviceIdentifier" and "Content" in every entry. Sharing a leaf is no threat and must be read.
TEST(PlistBounds, BinaryKeysAndValuesStoredOnceAreRead)
{
    const std::string entry{static_cast<char>(0xD2), 3, 4, 5, 6};  // two keys, then two values
    // The array refers to objects 1 and 2, two identical but separate dictionaries, because a
    // container referenced twice would be refused. Both use the texts at 3 to 6. Seven objects
    // thus count as eleven values: the array, two dictionaries and four references from each.
    const std::string bytes =
        binaryPlist({arrayOf({1, 2}), entry, entry, textObject("DeviceIdentifier"),
                     textObject("Content"), textObject("disk4"), textObject("DOS_FAT_32")});
    onSmallStack([&] {
        const Dict list(parsePlist(bytes));
        const auto entries = detail::dictionaries(list.node());
        ASSERT_TRUE(entries.has_value());
        ASSERT_EQ(entries->size(), 2u);
        for (const Dict& read : *entries) {
            EXPECT_EQ(string(read, "DeviceIdentifier"), "disk4");
            EXPECT_EQ(string(read, "Content"), "DOS_FAT_32");
        }
        // At the value budget exactly: the array and one value per reference to the one text.
        const Dict atBudget(parsePlist(sharedLeaf(kMaxPlistNodes - 1)));
        // checkBinaryGraph starts at 1 for the array and adds one per reference, and withinBounds
        // counts the array and each item. Both reach exactly kMaxPlistNodes, which is still
        // accepted because they refuse only what is greater.
        EXPECT_EQ(plist_array_get_size(atBudget.node()), kMaxPlistNodes - 1);
    });
}

TEST(PlistBounds, MalformedBinaryIsNotAPropertyList)
{
    // The list has a single object, so index 5 is outside the object table.
    std::string outOfRange = binaryPlist({arrayOf({5})});
    std::string badTable = kBinaryDisk;
    // This is the lowest byte of a big-endian number, so the offset becomes at least 255, while
    // the whole list has 123 bytes.
    badTable[badTable.size() - 1] = static_cast<char>(0xFF);  // table offset past the end
    for (const std::string& bytes : {outOfRange, badTable}) {
        EXPECT_THROW(parsePlist(bytes), PlistParseError);
    }
}

// Holds one dictionary with a value of each kind the readers must tell apart, including near
// misses such as the text "true" and the integer 1. The framework builds a new fixture for each
// test, so the text is parsed again every time.
class Readers : public ::testing::Test {
protected:
    const Dict dict{parsePlist(xmlPlist(R"(<dict>
        <key>Text</key><string>disk4</string>
        <key>Other</key><string>disk5</string>
        <key>Empty</key><string></string>
        <key>Number</key><integer>42</integer>
        <key>Negative</key><integer>-7</integer>
        <key>AllOnes</key><integer>18446744073709551615</integer>
        <key>WholeReal</key><real>4096</real>
        <key>Fraction</key><real>1.5</real>
        <key>HugeReal</key><real>1e300</real>
        <key>True</key><true/>
        <key>False</key><false/>
        <key>TextTrue</key><string>true</string>
        <key>One</key><integer>1</integer>
        <key>List</key><array><string>disk4</string></array>
        <key>Nested</key><dict><key>Text</key><string>inner</string></dict>
    </dict>)"))};
};

TEST_F(Readers, StringReadsOnlyTexts)
{
    // A missing key, a value of another type and an empty text all read as "", so a caller of
    // string cannot tell them apart.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Text", "disk4"}, {"Empty", ""},  {"Number", ""},  {"True", ""},
        {"List", ""},      {"Nested", ""}, {"Missing", ""},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(string(dict, key), expected) << key;
    }
}

// The library keeps a string as a C string, so a NUL byte inside an XML string leaves a buffer
// shorter than the length it reports. Such a text is refused, never read past its end and never
// cut at the NUL into another device's name.
TEST(PlistReaders, TextWithANulByteIsRefused)
{
    // The lengths are given because a plain C string would end at the NUL. There are 32 bytes
    // before the text and 16 after it, so texts of 2 and 8 bytes make 50 and 56. Changing a body
    // means changing its number.
    for (const std::string& body :
         {std::string("<dict><key>Content</key><string>\0c</string></dict>", 50),
          std::string("<dict><key>Content</key><string>disk4\0s1</string></dict>", 56)}) {
        const std::string bytes = xmlPlist(body);
        try {
            const Dict dict(parsePlist(bytes));
            (void)string(dict, "Content");
            ADD_FAILURE() << "a text with a NUL byte was read";
        } catch (const IssueError& error) {
            // In the second body the text is 8 bytes long but strnlen stops after 5, and
            // detail::bytes refuses the mismatch. That happens when the value is read, not while
            // parsing.
            EXPECT_EQ(error.issue(), DiskIssue::invalidDevice);
        } catch (const PlistParseError&) {
            // Refused while parsing: equally safe.
        }
    }
}

// A FAT label written under a Windows code page is not UTF-8. Every text the catalog reads comes
// out as valid UTF-8 (U+FFFD for the stray byte); the raw bytes are there only for a path probed
// on this machine.
TEST(PlistReaders, TextsThatAreNotUTF8ReadWithReplacementCharacters)
{
    // 0x90 is a continuation byte without a lead, and 0xE9 announces a three-byte sequence that
    // does not follow. Each becomes one U+FFFD, encoded as EF BF BD.
    const Dict dict(
        parsePlist(xmlPlist("<dict><key>VolumeName</key><string>CL\x90 USB</string>"
                            "<key>Names</key><array><string>\xE9t\xE9</string>"
                            "</array></dict>")));
    EXPECT_EQ(string(dict, "VolumeName"), "CL\xEF\xBF\xBD USB");
    EXPECT_EQ(firstString(dict, {"VolumeName"}), "CL\xEF\xBF\xBD USB");
    EXPECT_EQ(detail::texts(dict.get("Names")),
              std::vector<std::string>{"\xEF\xBF\xBDt\xEF\xBF\xBD"});
    EXPECT_EQ(detail::bytes(dict.get("VolumeName")), "CL\x90 USB");
}

TEST_F(Readers, FlagReadsOnlyBooleans)
{
    // Nothing is converted: flag looks at the node type first, so the text "true" and the integer
    // 1 read as false, just like a missing key.
    const std::vector<std::pair<std::string, bool>> cases{
        {"True", true}, {"False", false}, {"TextTrue", false}, {"One", false}, {"Missing", false},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(flag(dict, key), expected) << key;
    }
}

TEST_F(Readers, Int64ReadsNumbersElseFallback)
{
    constexpr std::int64_t kFallback = 99;
    // The reals fail for different reasons: 1.5 changes when truncated, while 1e300 is integral
    // but not below 2^63. 4096 passes both checks. A boolean is not a number here and reads as
    // absent.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"Number", 42},
        {"Negative", -7},
        // Stored as unsigned 64 bits by the parser; the signed reading of all ones is -1.
        {"AllOnes", -1},
        {"WholeReal", 4096},
        {"Fraction", std::nullopt},
        {"HugeReal", std::nullopt},
        {"Text", std::nullopt},
        {"True", std::nullopt},
        {"List", std::nullopt},
        {"Missing", std::nullopt},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(int64(dict, key), expected) << key;
        // 99 is none of the expected values, so a fallback cannot pass for a value that was read.
        // The -1 of AllOnes is a real result and must not be replaced.
        EXPECT_EQ(int64(dict, key, kFallback), expected.value_or(kFallback)) << key;
    }
}

TEST_F(Readers, FirstStringTakesFirstNonEmptyText)
{
    // "Empty" gives "" and so does "Number", being an integer, so both are skipped. "Text" ends
    // the search before "Other" is looked up.
    EXPECT_EQ(firstString(dict, {"Empty", "Number", "Text", "Other"}), "disk4");
    // The order of the keys passed in decides, not the order in the dictionary, where Text comes
    // first.
    EXPECT_EQ(firstString(dict, {"Other", "Text"}), "disk5");
    EXPECT_EQ(firstString(dict, {"Missing", "Empty", "Number", "True"}), std::nullopt);
    EXPECT_EQ(firstString(dict, {"Missing"}), std::nullopt);
}

TEST(PlistLists, TypedListsRefuseMixedElements)
{
    const Dict dict(parsePlist(xmlPlist(R"(<dict>
        <key>Texts</key><array><string>disk0s2</string><string>disk3s2</string></array>
        <key>Mixed</key><array><string>disk0s2</string><integer>1</integer></array>
        <key>Dicts</key><array><dict/><dict><key>A</key><true/></dict></array>
        <key>MixedDicts</key><array><dict/><string>disk0s2</string></array>
        <key>Empty</key><array/>
        <key>NotAList</key><string>disk0s2</string>
    </dict>)")));
    EXPECT_EQ(detail::texts(dict.get("Texts")), (std::vector<std::string>{"disk0s2", "disk3s2"}));
    // One element of the wrong type makes the whole list absent. A shortened list would hide that
    // something was left out.
    EXPECT_EQ(detail::texts(dict.get("Mixed")), std::nullopt);
    EXPECT_EQ(detail::texts(dict.get("NotAList")), std::nullopt);
    // An empty array is a list without elements, which differs from the absent result for a value
    // that is not an array.
    EXPECT_EQ(detail::texts(dict.get("Empty")), std::vector<std::string>{});

    const auto dicts = detail::dictionaries(dict.get("Dicts"));
    ASSERT_TRUE(dicts.has_value());
    ASSERT_EQ(dicts->size(), 2u);
    EXPECT_TRUE(flag(dicts->at(1), "A"));
    EXPECT_FALSE(detail::dictionaries(dict.get("MixedDicts")).has_value());
    EXPECT_FALSE(detail::dictionaries(dict.get("Texts")).has_value());
}

TEST(PlistDict, CopiesAreIndependentOwners)
{
    std::optional<Dict> original(Dict(parsePlist(kXmlDisk)));
    const Dict copy = *original;
    // Starts with an empty dictionary of its own, so the assignment also has to release a tree:
    // the swap moves it into the temporary copy, whose destructor frees it.
    Dict assigned;
    assigned = copy;
    original.reset();  // frees the original's tree
    EXPECT_EQ(string(copy, "DeviceIdentifier"), "disk4");
    EXPECT_EQ(string(assigned, "DeviceIdentifier"), "disk4");
    EXPECT_TRUE(Dict().empty());
    EXPECT_FALSE(copy.empty());
}

// Real answers of the disk tool, read where the shared reference folder exists.
const std::filesystem::path kSamples = "/work/shared/reference/diskutil-samples";

std::string readFile(const std::filesystem::path& path)
{
    // Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string,
    // which parsePlist then rejects.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(PlistSamples, RealAnswersReadAsTheCatalogExpects)
{
    if (!std::filesystem::is_directory(kSamples)) {
        GTEST_SKIP() << "reference samples not available at " << kSamples;
    }
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(kSamples)) {
        if (file.path().extension() != ".plist") {
            continue;
        }
        ++seen;
        const std::string name = file.path().filename().string();
        SCOPED_TRACE(name);
        const Dict answer(parsePlist(readFile(file.path())));
        ASSERT_EQ(plist_get_node_type(answer.node()), PLIST_DICT);

        // The file name selects the checks. Error answers are exempt from the device checks but
        // must still parse to a dictionary.
        if (name.starts_with("info-") && !name.starts_with("info-error")) {
            const std::string device = string(answer, "DeviceIdentifier");
            const std::string parent = string(answer, "ParentWholeDisk");
            EXPECT_TRUE(validBSD(device, false));
            EXPECT_TRUE(validBSD(parent, true));
            // The "s" matters: with parent "disk4" a device "disk4s1" passes, while "disk40" does
            // not.
            EXPECT_TRUE(device == parent || device.starts_with(parent + "s"));
            // The fallback 0 makes a missing or non-numeric size fail as well.
            EXPECT_GT(int64(answer, "IOKitSize", 0), 0);
        }
        if (name.starts_with("list-")) {
            const auto disks = detail::dictionaries(answer.get("AllDisksAndPartitions"));
            ASSERT_TRUE(disks.has_value());
            for (const Dict& disk : *disks) {
                const std::string bsd = string(disk, "DeviceIdentifier");
                EXPECT_TRUE(validBSD(bsd, true)) << bsd;
                // A disk without a readable Partitions list gives an empty vector, so the loop
                // body is skipped. value_or returns the vector by value, and the loop keeps it
                // alive.
                for (const Dict& partition :
                     detail::dictionaries(disk.get("Partitions")).value_or(std::vector<Dict>{})) {
                    EXPECT_TRUE(string(partition, "DeviceIdentifier").starts_with(bsd + "s"));
                }
            }
        }
        if (name.starts_with("apfs-list-")) {
            const auto containers = detail::dictionaries(answer.get("Containers"));
            ASSERT_TRUE(containers.has_value());
            for (const Dict& container : *containers) {
                const auto stores = detail::dictionaries(container.get("PhysicalStores"));
                ASSERT_TRUE(stores.has_value());
                for (const Dict& store : *stores) {
                    EXPECT_TRUE(validBSD(string(store, "DeviceIdentifier"), false));
                }
                // The list of volumes may be empty, but it has to be there and hold only
                // dictionaries.
                EXPECT_TRUE(detail::dictionaries(container.get("Volumes")).has_value());
            }
        }
    }
    // Without this, a folder that has no samples would count as a pass although nothing was
    // checked.
    if (seen == 0) {
        GTEST_SKIP() << "no property-list samples in " << kSamples;
    }
}

}  // namespace
}  // namespace tarnwell::DiskCatalog
