#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "catalog/PlistValues.h"
#include "model/Text.h"

namespace tarnwell::DiskCatalog {

// ---- Dict ----

Dict::Dict() : node_(plist_new_dict())
{
}

Dict::Dict(plist_t owned) : node_(owned)
{
}

Dict::Dict(const Dict& other) : node_(other.node_ ? plist_copy(other.node_) : nullptr)
{
}

Dict& Dict::operator=(const Dict& other)
{
    if (this != &other) {
        Dict copy(other);
        std::swap(node_, copy.node_);
    }
    return *this;
}

Dict::Dict(Dict&& other) noexcept : node_(std::exchange(other.node_, nullptr))
{
}

Dict& Dict::operator=(Dict&& other) noexcept
{
    if (this != &other) {
        if (node_) {
            plist_free(node_);
        }
        node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
}

Dict::~Dict()
{
    if (node_) {
        plist_free(node_);
    }
}

plist_t Dict::get(std::string_view key) const
{
    if (!node_ || plist_get_node_type(node_) != PLIST_DICT) {
        return nullptr;
    }
    // The library wants a terminated key.
    const std::string terminated(key);
    return plist_dict_get_item(node_, terminated.c_str());
}

bool Dict::empty() const
{
    return !node_ || plist_get_node_type(node_) != PLIST_DICT || plist_dict_get_size(node_) == 0;
}

// ---- Parsing ----

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

// Every value in the XML form, dictionary keys included, begins with a start tag, so the number of
// start tags bounds the number of values the parser can build. Declarations, comments and CDATA
// sections begin with "<?" or "<!" and do not count; a "<" inside a comment or CDATA only makes the
// bound larger.
std::size_t xmlStartTags(const std::string& bytes)
{
    std::size_t tags = 0;
    for (std::size_t at = bytes.find('<'); at != std::string::npos; at = bytes.find('<', at + 1)) {
        const char next = at + 1 < bytes.size() ? bytes[at + 1] : '\0';
        if (next != '/' && next != '?' && next != '!') {
            ++tags;
        }
    }
    return tags;
}

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

[[noreturn]] void malformed()
{
    throw PlistParseError("the answer is not a property list");
}

// Walks the object graph of a binary property list without building anything and refuses it
// unless the containers reachable from the top form a tree within the bounds. The library's
// binary reader recurses once per level and expands an object every time it is referenced, so a
// list whose arrays refer to the same array twice per level would grow to billions of values from
// a few hundred bytes, and a long chain would overflow the stack. With every container referenced
// at most once (and the top object not at all) no container can be reached twice, so no cycle can
// be reached either. Leaves (strings, numbers, dates, data) may be shared: writers store a text
// once however often it is used, as a dictionary key in every entry of a list for one, and each
// reference to a leaf builds one value, counted against the budget like any other.
//
// Layout: "bplist00", the objects, a table of object offsets, and a 32-byte trailer holding the
// width of an offset and of an object reference, the number of objects, the top object's index
// and the table's offset. An array (0xA), set (0xC) or dictionary (0xD) marker carries its count
// in the low four bits, or 0xF followed by an integer object (0x1n, 2^n bytes big-endian), and is
// followed by its references (a dictionary: all keys, then all values).
void checkBinaryGraph(const std::string& bytes)
{
    constexpr std::size_t kTrailer = 32;
    if (bytes.size() < kBinaryMagic.size() + kTrailer) {
        malformed();
    }
    const std::size_t trailer = bytes.size() - kTrailer;
    const std::size_t offsetWidth = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::size_t refWidth = static_cast<unsigned char>(bytes[trailer + 7]);
    const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t top = bigEndian(bytes, trailer + 16, 8);
    const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
    if (offsetWidth < 1 || offsetWidth > 8 || refWidth < 1 || refWidth > 8 || objects == 0 ||
        top >= objects || table < kBinaryMagic.size() || table > trailer ||
        objects > (trailer - table) / offsetWidth) {
        malformed();
    }
    if (objects > kMaxPlistNodes) {
        raise(DiskIssue::invalidDevice);
    }

    // The marker type of an object, from its entry in the offset table.
    const auto typeOf = [&](std::uint64_t index) {
        const std::uint64_t offset =
            bigEndian(bytes, static_cast<std::size_t>(table + index * offsetWidth), offsetWidth);
        if (offset < kBinaryMagic.size() || offset >= table) {
            malformed();
        }
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[offset]) >> 4);
    };
    const auto isContainer = [](unsigned type) { return type == 0xA || type == 0xC || type == 0xD; };

    std::vector<bool> referenced(static_cast<std::size_t>(objects), false);
    referenced[static_cast<std::size_t>(top)] = true;
    std::uint64_t values = 1;
    struct Pending {
        std::uint64_t index;
        std::size_t depth;
    };
    std::vector<Pending> pending{{top, 1}};
    while (!pending.empty()) {
        const Pending object = pending.back();
        pending.pop_back();
        const std::uint64_t offset = bigEndian(
            bytes, static_cast<std::size_t>(table + object.index * offsetWidth), offsetWidth);
        if (offset < kBinaryMagic.size() || offset >= table) {
            malformed();
        }
        std::size_t at = static_cast<std::size_t>(offset);
        const auto marker = static_cast<unsigned char>(bytes[at++]);
        const unsigned type = marker >> 4;
        if (!isContainer(type)) {
            continue;
        }
        std::uint64_t count = marker & 0x0F;
        if (count == 0x0F) {
            if (at >= table) {
                malformed();
            }
            const auto sizeMarker = static_cast<unsigned char>(bytes[at++]);
            const std::size_t width = std::size_t{1} << (sizeMarker & 0x0F);
            if ((sizeMarker >> 4) != 0x1 || width > 8 || width > table - at) {
                malformed();
            }
            count = bigEndian(bytes, at, width);
            at += width;
        }
        const std::uint64_t refs = type == 0xD ? count * 2 : count;
        if (count > (table - at) / refWidth || refs > (table - at) / refWidth) {
            malformed();
        }
        if (refs > 0 && object.depth >= kMaxPlistDepth) {
            raise(DiskIssue::invalidDevice);
        }
        for (std::uint64_t i = 0; i < refs; ++i) {
            const std::uint64_t ref =
                bigEndian(bytes, at + static_cast<std::size_t>(i) * refWidth, refWidth);
            if (ref >= objects) {
                malformed();
            }
            if (++values > kMaxPlistNodes) {
                raise(DiskIssue::invalidDevice);
            }
            if (!isContainer(typeOf(ref))) {
                continue;  // a leaf: one value however often it is shared
            }
            if (referenced[static_cast<std::size_t>(ref)]) {
                raise(DiskIssue::invalidDevice);  // a shared or cyclic container
            }
            referenced[static_cast<std::size_t>(ref)] = true;
            pending.push_back({ref, object.depth + 1});
        }
    }
}

// The children of a container node, in order; empty for any other node.
std::vector<plist_t> children(plist_t node)
{
    std::vector<plist_t> found;
    switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: {
            // With the iterator, not by index: the library finds an item by index by walking the
            // list from its start, which made this quadratic in the length of a flat list.
            plist_array_iter iter = nullptr;
            plist_array_new_iter(node, &iter);
            for (plist_t item = nullptr;;) {
                item = nullptr;
                plist_array_next_item(node, iter, &item);
                if (!item) {
                    break;
                }
                found.push_back(item);
            }
            std::free(iter);
            break;
        }
        case PLIST_DICT: {
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            for (plist_t value = nullptr;;) {
                value = nullptr;
                plist_dict_next_item(node, iter, nullptr, &value);
                if (!value) {
                    break;
                }
                found.push_back(value);
            }
            std::free(iter);
            break;
        }
        default:
            break;
    }
    return found;
}

// Whether the tree is within the depth and node bounds; walks with its own stack.
bool withinBounds(plist_t root)
{
    std::size_t nodes = 0;
    std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (depth > kMaxPlistDepth) {
            return false;
        }
        const std::vector<plist_t> inner = children(node);
        // A dictionary's keys are nodes as well.
        nodes += 1 + (plist_get_node_type(node) == PLIST_DICT ? inner.size() : 0);
        if (nodes > kMaxPlistNodes) {
            return false;
        }
        for (plist_t child : inner) {
            pending.emplace_back(child, depth + 1);
        }
    }
    return true;
}

// The library frees a tree recursively, one stack frame per level. Takes a tree of any depth
// apart from its leaves upwards instead, so that every node it frees has no children left.
void freeDeepTree(plist_t root)
{
    plist_t node = root;
    for (;;) {
        for (;;) {
            plist_t child = nullptr;
            if (plist_get_node_type(node) == PLIST_ARRAY) {
                const std::uint32_t size = plist_array_get_size(node);
                child = size > 0 ? plist_array_get_item(node, size - 1) : nullptr;
            } else if (plist_get_node_type(node) == PLIST_DICT) {
                plist_dict_iter iter = nullptr;
                plist_dict_new_iter(node, &iter);
                plist_dict_next_item(node, iter, nullptr, &child);
                std::free(iter);
            }
            if (!child) {
                break;
            }
            node = child;
        }
        plist_t parent = node == root ? nullptr : plist_get_parent(node);
        if (!parent) {
            plist_free(node);
            return;
        }
        if (plist_get_node_type(parent) == PLIST_ARRAY) {
            // The descent above always takes the last item, so its index is known; asking the
            // library would walk the list from its start. The removal still walks it once (the
            // library finds a node in its parent's list to detach it), so taking a wide array
            // apart stays quadratic: slow only for an answer already refused as too deep.
            plist_array_remove_item(parent, plist_array_get_size(parent) - 1);
        } else {
            char* key = nullptr;
            plist_dict_get_item_key(node, &key);
            plist_dict_remove_item(parent, key);
            std::free(key);
        }
        node = parent;
    }
}

}  // namespace

plist_t parsePlist(const std::string& bytes)
{
    if (bytes.size() > kMaxAnswerBytes) {
        raise(DiskIssue::invalidDevice);
    }
    // The library reads the binary form when the bytes begin with its magic and XML otherwise.
    const bool binary = std::string_view(bytes).starts_with(kBinaryMagic);
    if (binary) {
        checkBinaryGraph(bytes);
    } else if (xmlStartTags(bytes) > kMaxPlistNodes) {
        raise(DiskIssue::invalidDevice);
    }
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    if (!parsed) {
        malformed();
    }
    // The XML reader builds without recursing, but the tree it builds may still be deeper than
    // the library can free or copy.
    if (!withinBounds(parsed)) {
        freeDeepTree(parsed);
        raise(DiskIssue::invalidDevice);
    }
    return parsed;
}

// ---- Typed node reads ----

namespace detail {

std::optional<std::string> bytes(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) {
        return std::string();
    }
    // The library keeps a string as a C string but reports the length it read: a string with a
    // NUL byte inside comes back shorter than its length says. Reading `length` bytes would run
    // past the buffer, and cutting at the NUL would turn "disk4\0…" into another name; such an
    // answer is not one we can trust.
    if (::strnlen(value, static_cast<std::size_t>(length)) != length) {
        raise(DiskIssue::invalidDevice);
    }
    return std::string(value, static_cast<std::size_t>(length));
}

std::optional<std::string> text(plist_t node)
{
    // The one place device texts enter: a FAT label written under a Windows code page
    // ("CL\x90 USB") is not UTF-8, and every consumer (the JSON writers, the window, the wire)
    // takes UTF-8 only. Ill-formed bytes become U+FFFD here, so that one such drive cannot break
    // the listing of all the others.
    std::optional<std::string> raw = bytes(node);
    if (raw) {
        *raw = lossyUTF8(*raw);
    }
    return raw;
}

std::optional<std::int64_t> number(plist_t node)
{
    if (!node) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return static_cast<std::int64_t>(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            // 2^63 is exactly representable; anything at or above it does not fit.
            constexpr double kLimit = 9223372036854775808.0;
            if (!std::isfinite(value) || std::trunc(value) != value || value < -kLimit ||
                value >= kLimit) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(value);
        }
        default:
            return std::nullopt;
    }
}

std::optional<Dict> dictionary(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_DICT) {
        return std::nullopt;
    }
    return Dict(plist_copy(node));
}

std::optional<std::vector<Dict>> dictionaries(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) {
        return std::nullopt;
    }
    std::vector<Dict> result;
    const std::uint32_t size = plist_array_get_size(node);
    result.reserve(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        auto element = dictionary(plist_array_get_item(node, i));
        if (!element) {
            return std::nullopt;
        }
        result.push_back(std::move(*element));
    }
    return result;
}

std::optional<std::vector<std::string>> texts(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_ARRAY) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    const std::uint32_t size = plist_array_get_size(node);
    result.reserve(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        auto element = text(plist_array_get_item(node, i));
        if (!element) {
            return std::nullopt;
        }
        result.push_back(std::move(*element));
    }
    return result;
}

}  // namespace detail

// ---- The four tolerant readers ----

std::string string(const Dict& dict, std::string_view key)
{
    return detail::text(dict.get(key)).value_or(std::string());
}

std::optional<std::string> firstString(const Dict& dict,
                                       std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys) {
        std::string value = string(dict, key);
        if (!value.empty()) {
            return value;
        }
    }
    return std::nullopt;
}

bool flag(const Dict& dict, std::string_view key)
{
    const plist_t node = dict.get(key);
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) {
        return false;
    }
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

std::optional<std::int64_t> int64(const Dict& dict, std::string_view key)
{
    return detail::number(dict.get(key));
}

std::int64_t int64(const Dict& dict, std::string_view key, std::int64_t fallback)
{
    return int64(dict, key).value_or(fallback);
}

}  // namespace tarnwell::DiskCatalog
