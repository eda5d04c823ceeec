#include "model/Smart.h"

#include <nlohmann/json.hpp>

namespace tarnwell {

namespace {

using nlohmann::json;

constexpr std::string_view kDot = " \u00B7 ";
constexpr std::string_view kArrow = " \u2192 ";

// An integer member at `path`, absent when any step is missing or the value is not an integer.
std::optional<std::int64_t> integerAt(const json& root, std::initializer_list<const char*> path)
{
    const json* node = &root;
    for (const char* key : path) {
        if (!node->is_object()) {
            return std::nullopt;
        }
        const auto found = node->find(key);
        if (found == node->end()) {
            return std::nullopt;
        }
        node = &*found;
    }
    // Unsigned first: the JSON reader counts an unsigned number as an integer too, and
    // 18446744073709551615 taken as a signed one would read as -1.
    if (node->is_number_unsigned()) {
        const std::uint64_t value = node->get<std::uint64_t>();
        return value <= INT64_MAX ? std::optional<std::int64_t>(static_cast<std::int64_t>(value))
                                  : std::nullopt;
    }
    if (node->is_number_integer()) {
        return node->get<std::int64_t>();
    }
    return std::nullopt;
}

// A count, a percentage or a number of hours: never below zero. A negative one is a misreading
// (a bridge's garbage, a vendor's packing) and is shown as not reported rather than as a count.
std::optional<std::int64_t> countAt(const json& root, std::initializer_list<const char*> path)
{
    const auto value = integerAt(root, path);
    return value && *value >= 0 ? value : std::nullopt;
}

// The raw value of an ATA attribute by id. smartctl gives each as
//   {"id": 197, "name": "Current_Pending_Sector", ..., "raw": {"value": 8, "string": "8"}}
// For a few attributes vendors pack more than the count into the 48-bit raw value; the three read
// here are plain counts.
std::optional<std::int64_t> ataRaw(const json& root, int id)
{
    const auto attributes = root.find("ata_smart_attributes");
    if (attributes == root.end() || !attributes->is_object()) {
        return std::nullopt;
    }
    const auto table = attributes->find("table");
    if (table == attributes->end() || !table->is_array()) {
        return std::nullopt;
    }
    for (const json& row : *table) {
        if (integerAt(row, {"id"}) == id) {
            return countAt(row, {"raw", "value"});
        }
    }
    return std::nullopt;
}

struct Value {
    const char* label;
    std::optional<std::int64_t> SmartReading::*member;
    const char* unit;
};

// The order and wording of the values shown.
constexpr Value kValues[] = {
    {"Reallocated sectors", &SmartReading::reallocated, ""},
    {"Pending sectors", &SmartReading::pending, ""},
    {"Uncorrectable sectors", &SmartReading::uncorrectable, ""},
    {"Wear", &SmartReading::percentageUsed, " %"},
    {"Available spare", &SmartReading::availableSpare, " %"},
    {"Power-on hours", &SmartReading::powerOnHours, ""},
    {"Temperature", &SmartReading::temperature, " \u00B0C"},
};

std::string verdict(const SmartReading& reading)
{
    if (!reading.available) {
        return std::string(kSmartUnavailable);
    }
    if (!reading.passed) {
        return "SMART overall health not reported";
    }
    return *reading.passed ? "SMART overall health: passed" : "SMART overall health: FAILING";
}

}  // namespace

SmartReading parseSmartctlJson(std::string_view text)
{
    SmartReading reading;
    const json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return reading;
    }
    const std::int64_t status = integerAt(root, {"smartctl", "exit_status"}).value_or(0);
    if ((status & kSmartctlNoAnswerBits) != 0) {
        return reading;
    }
    if (const auto found = root.find("smart_status");
        found != root.end() && found->is_object() && found->contains("passed") &&
        (*found)["passed"].is_boolean()) {
        reading.passed = (*found)["passed"].get<bool>();
    }
    if ((status & kSmartctlFailingBit) != 0) {
        reading.passed = false;
    }
    reading.reallocated = ataRaw(root, 5);
    reading.pending = ataRaw(root, 197);
    reading.uncorrectable = ataRaw(root, 198);
    const char* const nvme = "nvme_smart_health_information_log";
    if (!reading.uncorrectable) {
        reading.uncorrectable = countAt(root, {nvme, "media_errors"});
    }
    reading.percentageUsed = countAt(root, {nvme, "percentage_used"});
    reading.availableSpare = countAt(root, {nvme, "available_spare"});
    reading.powerOnHours = countAt(root, {"power_on_time", "hours"});
    reading.temperature = integerAt(root, {"temperature", "current"});
    // A bridge that passes the identify command but no SMART gives none of these.
    reading.available = reading.passed || reading.reallocated || reading.pending ||
                        reading.uncorrectable || reading.percentageUsed ||
                        reading.availableSpare || reading.powerOnHours || reading.temperature;
    return reading;
}

std::vector<std::string> smartConcerns(const SmartReading& reading)
{
    std::vector<std::string> concerns;
    if (!reading.available) {
        return concerns;
    }
    const std::pair<const std::optional<std::int64_t>*, const char*> counts[] = {
        {&reading.reallocated, "reallocated"},
        {&reading.pending, "pending"},
        {&reading.uncorrectable, "uncorrectable"},
    };
    for (const auto& [count, what] : counts) {
        if (*count && **count > 0) {
            concerns.push_back(std::to_string(**count) + " " + what +
                               (**count == 1 ? " sector" : " sectors"));
        }
    }
    return concerns;
}

bool smartWarns(const SmartReading& reading)
{
    return (reading.available && reading.passed == false) || !smartConcerns(reading).empty();
}

std::vector<std::string> smartLines(const std::optional<SmartReading>& before,
                                    const std::optional<SmartReading>& after)
{
    std::vector<std::string> lines;
    if (!before && !after) {
        return lines;
    }
    const SmartReading none;
    const SmartReading& first = before ? *before : none;
    const SmartReading& last = after ? *after : first;
    if (!first.available && !last.available) {
        lines.emplace_back(kSmartUnavailable);
        return lines;
    }
    std::string head = verdict(last.available ? last : first);
    if (first.available && last.available && first.passed && last.passed &&
        *first.passed != *last.passed) {
        head = verdict(first) + std::string(kArrow) + (*last.passed ? "passed" : "FAILING");
    } else if (first.available != last.available) {
        head += std::string(kDot) + (last.available ? "not available before the scan"
                                                    : "not available after the scan");
    }
    lines.push_back(head);
    for (const Value& value : kValues) {
        const auto& a = first.*value.member;
        const auto& b = last.*value.member;
        if (!a && !b) {
            continue;
        }
        std::string line = std::string(value.label) + " ";
        if (a && b && *a != *b) {
            line += std::to_string(*a) + value.unit + std::string(kArrow) + std::to_string(*b) +
                    value.unit;
        } else {
            line += std::to_string(b ? *b : *a) + value.unit;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace tarnwell
