#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A drive's health as its SMART data tells it, read from smartctl's JSON output, and the lines
// that show one reading or the change between two. Pure functions; Qt-free.
namespace tarnwell {

// What one reading found. Every value is absent when the drive did not report it: nothing is
// filled in or guessed.
struct SmartReading {
    bool available = false;           // the drive answered with SMART data at all
    std::optional<bool> passed;       // the drive's own overall verdict
    std::optional<std::int64_t> reallocated;     // ATA attribute 5, raw
    std::optional<std::int64_t> pending;         // ATA attribute 197, raw
    std::optional<std::int64_t> uncorrectable;   // ATA attribute 198, raw; NVMe media errors
    std::optional<std::int64_t> powerOnHours;
    std::optional<std::int64_t> temperature;     // degrees Celsius
    std::optional<std::int64_t> percentageUsed;  // NVMe/SSD wear, may exceed 100
    std::optional<std::int64_t> availableSpare;  // NVMe spare, percent
    bool operator==(const SmartReading&) const = default;
};

// smartctl's exit status bits that mean there is no SMART answer to read: the command line was
// refused (bit 0) or the device could not be opened or identified (bit 1).
inline constexpr int kSmartctlNoAnswerBits = 0x03;
// Bit 3: the drive itself reports "failing".
inline constexpr int kSmartctlFailingBit = 0x08;

// The reading in `json`, the output of `smartctl --json -a DEVICE`. Text that is not a JSON
// object, a refused command or device, and an answer without any SMART section give a reading
// that is not available.
SmartReading parseSmartctlJson(std::string_view json);

// The text for a drive that gave no SMART answer.
inline constexpr std::string_view kSmartUnavailable =
    "SMART not available through this connection";

// What in a reading calls for attention even when the drive's own verdict is "passed": sectors
// the drive has reallocated, is waiting to reallocate (pending) or could not read back
// (uncorrectable), each as a line such as "24 pending sectors"; empty when none was counted.
std::vector<std::string> smartConcerns(const SmartReading& reading);
// The reading calls for attention: a failing verdict or any of smartConcerns.
bool smartWarns(const SmartReading& reading);

// The lines a scan's result shows for the readings before and after it: the verdict, then one
// line per value the drive reported, with its change ("Pending sectors 0 → 8") when the two
// readings differ. Empty when neither reading was attempted.
std::vector<std::string> smartLines(const std::optional<SmartReading>& before,
                                    const std::optional<SmartReading>& after);

}  // namespace tarnwell
