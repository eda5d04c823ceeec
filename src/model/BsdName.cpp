#include "model/BsdName.h"

#include <cstddef>

namespace tarnwell {

namespace {

// Consumes one or more ASCII digits at `at`; false when there is none.
bool digits(std::string_view text, std::size_t& at)
{
    const std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        ++at;
    }
    return at > begin;
}

}  // namespace

// Matches "disk[0-9]+" (whole) or "disk[0-9]+(s[0-9]+)*" against the entire text. Written by hand
// rather than with std::regex: the names reach the privileged worker inside a plan, and the
// library's backtracking matcher recurses per character, so a long name could exhaust the stack.
// Every character must be consumed, so a trailing line break fails.
bool validBSD(std::string_view name, bool whole)
{
    constexpr std::string_view kPrefix = "disk";
    if (!name.starts_with(kPrefix)) {
        return false;
    }
    std::size_t at = kPrefix.size();
    if (!digits(name, at)) {
        return false;
    }
    if (whole) {
        return at == name.size();
    }
    while (at < name.size()) {
        if (name[at] != 's') {
            return false;
        }
        ++at;
        if (!digits(name, at)) {
            return false;
        }
    }
    return true;
}

bool diskNumberLess(std::string_view a, std::string_view b)
{
    const bool wholeA = validBSD(a, true);
    const bool wholeB = validBSD(b, true);
    if (!wholeA || !wholeB) {
        return wholeA != wholeB ? wholeA : a < b;
    }
    // Without leading zeros, the shorter digit string is the smaller number; digit strings of
    // equal length compare as text.
    auto digits = [](std::string_view name) {
        name.remove_prefix(4);
        const std::size_t first = name.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : name.substr(first);
    };
    const std::string_view x = digits(a);
    const std::string_view y = digits(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
}

}  // namespace tarnwell
