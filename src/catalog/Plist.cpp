#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "catalog/PlistValues.h"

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

plist_t parsePlist(const std::string& bytes)
{
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw PlistParseError("property list too large to parse");
    }
    plist_t parsed = nullptr;
    // Detects the binary form by its "bplist00" magic and reads anything else as XML.
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    if (!parsed) {
        throw PlistParseError("the answer is not a property list");
    }
    return parsed;
}

// ---- Typed node reads ----

namespace detail {

std::optional<std::string> text(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) {
        return std::string();
    }
    return std::string(value, static_cast<std::size_t>(length));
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
