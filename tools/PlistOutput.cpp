/*
 * Turns a JSON tree into XML property list text and puts finished text on a file descriptor.
 * toXmlPlist has toNode build a matching tree of libplist nodes by recursion, lets libplist print
 * it and copies the print into a string. A child node belongs to its container once inserted, so
 * freeing the root frees the whole tree. A value that cannot be encoded or printed throws, while
 * writeAll reports nothing to its caller.
 */
#include "PlistOutput.h"

#include <unistd.h>

#include <cerrno>

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace tarnwell::simtool {

namespace {

using nlohmann::json;

// libplist (2.2) prints an integer node made by plist_new_uint as a signed 64-bit number, so an
// unsigned value above 2^63-1 would come out negative ("<integer>-1</integer>" for 2^64-1). A node
// parsed from XML remembers that it is unsigned and prints right, so large values are made that
// way.
plist_t unsignedNode(std::uint64_t value)
{
    // 9223372036854775807 still takes the direct way; 9223372036854775808 is the first value that
    // goes through XML.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return plist_new_uint(value);
    }
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">"
        "<integer>" +
        std::to_string(value) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &node);
    if (node == nullptr) {
        throw std::runtime_error("cannot encode the integer " + std::to_string(value));
    }
    return node;
}

// The caller owns the returned node, either by inserting it into a container or by freeing it.
plist_t toNode(const json& value)
{
    switch (value.type()) {
        case json::value_t::object: {
            plist_t dict = plist_new_dict();
            for (const auto& [key, member] : value.items()) {
                if (!member.is_null()) {
                    plist_dict_set_item(dict, key.c_str(), toNode(member));
                }
            }
            return dict;
        }
        case json::value_t::array: {
            plist_t array = plist_new_array();
            for (const json& item : value) {
                // Property lists have no null, so the items after one move up: [1, null, 2]
                // becomes an array of two.
                if (!item.is_null()) {
                    plist_array_append_item(array, toNode(item));
                }
            }
            return array;
        }
        case json::value_t::string:
            return plist_new_string(value.get_ref<const std::string&>().c_str());
        case json::value_t::boolean:
            return plist_new_bool(value.get<bool>() ? 1 : 0);
        case json::value_t::number_unsigned:
            return unsignedNode(value.get<std::uint64_t>());
        case json::value_t::number_integer:
            // Two's complement: libplist prints it back as the signed value.
            return plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>()));
        case json::value_t::number_float:
            return plist_new_real(value.get<double>());
        // A null reaches this point only as the root value, since both containers skip theirs; it
        // becomes an empty string.
        default:
            return plist_new_string("");
    }
}

}  // namespace

std::string toXmlPlist(const json& value)
{
    std::unique_ptr<void, decltype(&plist_free)> root(toNode(value), &plist_free);
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (xml == nullptr) {
        throw std::runtime_error("cannot write the property list");
    }
    // The buffer belongs to libplist, so the text is copied out, by its length, before the buffer
    // is released.
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero ends the loop as well, because retrying without progress could spin forever.
        if (n <= 0) {
            return;
        }
        // A short write is resumed where it stopped: if 4 of 10 bytes were taken, the next call
        // offers the 6 from offset 4.
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tarnwell::simtool
