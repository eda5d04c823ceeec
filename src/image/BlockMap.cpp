/*
 * Turns the text of a block map into a checked BlockMap in two passes. First expat calls opened,
 * characters and closed, which share one Parse and only collect raw strings. Then parseBlockMap
 * converts those strings and tests them against each other: version, sizes, the file's own
 * checksum, and last the ranges, which need the block size and count settled before them. A failed
 * test goes through wrong and ends as an ImageError, so a caller gets either a complete map or
 * none.
 */
#include "image/BlockMap.h"

#include <expat.h>

#include <charconv>
#include <memory>

#include "image/Source.h"

namespace tarnwell::image {

namespace {

// What the expat callbacks share. `path` is the stack of open element names, root first, so its
// size is the current depth. `text` holds the characters seen since the last tag, and the other
// fields stay empty when their element is absent.
struct Parse {
    std::vector<std::string> path;
    std::string text;
    std::string version;
    std::string rangeChecksum;
    std::string imageSize, blockSize, blocksCount, mappedBlocksCount, checksumType, fileChecksum;
    struct RawRange {
        std::string text;
        std::string checksum;
    };
    std::vector<RawRange> ranges;
};

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

void XMLCALL opened(void* data, const XML_Char* name, const XML_Char** attributes)
{
    auto& parse = *static_cast<Parse*>(data);
    parse.path.emplace_back(name);
    parse.text.clear();
    for (int i = 0; attributes[i] != nullptr; i += 2) {
        const std::string_view key = attributes[i];
        if (parse.path.size() == 1 && key == "version") {
            parse.version = attributes[i + 1];
        }
        // The checksum arrives with the opening tag but the block numbers only as the element's
        // text, so it is kept here until closed can store both together.
        if (key == "chksum" || key == "sha1") {
            parse.rangeChecksum = attributes[i + 1];
        }
    }
}

void XMLCALL closed(void* data, const XML_Char*)
{
    auto& parse = *static_cast<Parse*>(data);
    // A reference into `path`, so the pop has to stay at the end, after the last use of the name.
    const std::string& name = parse.path.back();
    const std::string value = trimmed(parse.text);
    // The closing element is still on the stack here: depth 2 is a direct child of the root, depth
    // 3 with BlockMap in the middle is one of its ranges.
    if (parse.path.size() == 2) {
        if (name == "ImageSize") {
            parse.imageSize = value;
        } else if (name == "BlockSize") {
            parse.blockSize = value;
        } else if (name == "BlocksCount") {
            parse.blocksCount = value;
        } else if (name == "MappedBlocksCount") {
            parse.mappedBlocksCount = value;
        } else if (name == "ChecksumType") {
            parse.checksumType = value;
        } else if (name == "BmapFileChecksum" || name == "BmapFileSHA1") {
            parse.fileChecksum = value;
        }
    } else if (parse.path.size() == 3 && parse.path[1] == "BlockMap" && name == "Range") {
        parse.ranges.push_back({value, parse.rangeChecksum});
        // Cleared so that a following range without a checksum is not given this one's.
        parse.rangeChecksum.clear();
    }
    parse.path.pop_back();
    parse.text.clear();
}

// Expat may hand over one run of text in several pieces, so they are appended and not assigned.
void XMLCALL characters(void* data, const XML_Char* text, int length)
{
    static_cast<Parse*>(data)->text.append(text, static_cast<std::size_t>(length));
}

[[noreturn]] void wrong(const std::string& what)
{
    throw ImageError("the block map is not usable: " + what);
}

// Accepts a whole, non-negative decimal number and nothing around it. "12x" stops short of the
// end, "-5" parses but is negative, and a value too big for 64 bits sets the error; each of them
// throws.
std::int64_t number(const std::string& text, const char* what)
{
    std::int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        wrong(std::string("its ") + what + " is not a number");
    }
    return value;
}

}  // namespace

BlockMap parseBlockMap(std::string_view text)
{
    Parse parse;
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(
        XML_ParserCreate(nullptr), XML_ParserFree);
    if (!parser) {
        wrong("out of memory");
    }
    XML_SetUserData(parser.get(), &parse);
    XML_SetElementHandler(parser.get(), opened, closed);
    XML_SetCharacterDataHandler(parser.get(), characters);
    // The size is tested first because XML_Parse takes an int length. XML_TRUE marks this as the
    // final piece, so a document cut off before its root closes is an error too.
    if (text.size() > (1u << 30) ||
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) !=
            XML_STATUS_OK) {
        wrong("it is not XML");
    }
    BlockMap map;
    map.version = parse.version;
    if (!map.version.starts_with("1.") && !map.version.starts_with("2.")) {
        wrong("version \"" + map.version + "\" is not one of 1.x or 2.x");
    }
    map.imageBytes = number(parse.imageSize, "ImageSize");
    map.blockBytes = number(parse.blockSize, "BlockSize");
    const std::int64_t blocks = number(parse.blocksCount, "BlocksCount");
    const std::int64_t mappedBlocks = number(parse.mappedBlocksCount, "MappedBlocksCount");
    // The count must be the image size divided by the block size, rounded up: 10000 bytes in
    // blocks of 4096 give (10000 + 4095) / 4096 = 3. Testing the block size first keeps a zero
    // from reaching the division.
    if (map.blockBytes < 512 || map.blockBytes % 512 != 0 ||
        blocks != (map.imageBytes + map.blockBytes - 1) / map.blockBytes) {
        wrong("its block size and count do not fit its image size");
    }
    std::string type = parse.checksumType;
    if (type.empty() && map.version.starts_with("1.")) {
        type = "sha1";
    }
    map.sha256 = type == "sha256";

    // The file's own checksum is taken over the file with that checksum replaced by zeros.
    if (map.sha256 && !parse.fileChecksum.empty()) {
        Digest stated{};
        // The position comes from searching the original text for the parsed value, since expat's
        // callbacks kept only the string and not where it stood.
        const auto at = text.find(parse.fileChecksum);
        if (!parseHex(parse.fileChecksum, stated) || at == std::string_view::npos) {
            wrong("its own checksum is not a SHA-256");
        }
        std::string zeroed(text);
        zeroed.replace(at, parse.fileChecksum.size(), std::string(64, '0'));
        Sha256 hash;
        hash.update(zeroed.data(), zeroed.size());
        if (hash.finish() != stated) {
            wrong("it does not match its own checksum (it was changed or damaged)");
        }
    }

    // The lowest block the next range may start at. Gaps between ranges are allowed, while
    // overlaps and steps backwards are refused.
    std::int64_t nextBlock = 0;
    std::int64_t counted = 0;
    for (const auto& raw : parse.ranges) {
        // "5" names a single block and "5-9" an inclusive run. Without a dash, substr(0, npos)
        // takes the whole text.
        const auto dash = raw.text.find('-');
        const std::int64_t first = number(raw.text.substr(0, dash), "range");
        const std::int64_t last =
            dash == std::string::npos ? first : number(raw.text.substr(dash + 1), "range");
        if (first < nextBlock || last < first || last >= blocks) {
            wrong("its ranges are out of order or lie past the image");
        }
        MappedRange range;
        range.offset = first * map.blockBytes;
        // The image may end inside its last block, so the length is cut there. With 4096-byte
        // blocks and a 10000-byte image, range 1-2 starts at 4096 and is min(12288, 10000) - 4096
        // = 5904 bytes long.
        range.length = std::min((last + 1) * map.blockBytes, map.imageBytes) - range.offset;
        if (map.sha256) {
            Digest digest{};
            if (!parseHex(raw.checksum, digest)) {
                wrong("a range has no SHA-256 checksum");
            }
            range.sha256 = digest;
        }
        map.mappedBytes += range.length;
        counted += last - first + 1;
        nextBlock = last + 1;
        map.ranges.push_back(range);
    }
    if (counted != mappedBlocks) {
        wrong("its ranges do not add up to its MappedBlocksCount");
    }
    return map;
}

}  // namespace tarnwell::image
