// smartctl's JSON answer for a drive (the device decides its model, serial, attribute names and
// raw values) through the reader the worker uses, and the lines a scan's result shows for it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "model/Smart.h"
#include "model/Text.h"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SmartReading reading = parseSmartctlJson(text);
    // Nothing is filled in: a reading without any value is not available, and one that is not
    // available carries no value.
    const bool anyValue = reading.passed || reading.reallocated || reading.pending ||
                          reading.uncorrectable || reading.percentageUsed ||
                          reading.availableSpare || reading.powerOnHours || reading.temperature;
    FUZZ_CHECK(reading.available == anyValue);
    // Counts of sectors are never negative (a raw value of -1 is no count).
    for (const auto& count : {reading.reallocated, reading.pending, reading.uncorrectable}) {
        FUZZ_CHECK(!count || *count >= 0);
    }
    for (const std::string& concern : smartConcerns(reading)) {
        FUZZ_CHECK(concern.front() != '-' && concern.front() != '0');
    }
    // The lines go to the window, the command line and the report: valid UTF-8, every one.
    const std::vector<std::string> lines = smartLines(reading, reading);
    FUZZ_CHECK(!lines.empty());
    for (const std::string& line : lines) {
        FUZZ_CHECK(validUTF8(line));
        FUZZ_CHECK(line.find("\u2192") == std::string::npos);  // the same reading: no change
    }
    for (const std::string& line : smartLines(SmartReading{}, reading)) {
        FUZZ_CHECK(validUTF8(line));
    }
    return 0;
}
