/*
 * Checks the path from smartctl's JSON to the lines a user sees. Sample answers go through
 * parseSmartctlJson, and the resulting readings are either compared whole or handed, sometimes
 * with one field altered, to smartLines. The ATA, NVMe and refusing-bridge answers are constants
 * shared between tests, so changing a number in one of them also changes what the line tests must
 * expect. Each test parses its own copy, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Smart.h"

namespace tarnwell {
namespace {

// Answers in the form `smartctl --json -a DEVICE` gives (json_format_version 1.0), cut to the
// members that matter here plus a few that do not, as a real answer has them.
const char* const kAtaDrive = R"json({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "argv": ["smartctl", "--json", "-a", "/dev/sdb"],
               "exit_status": 64},
  "device": {"name": "/dev/sdb", "info_name": "/dev/sdb [SAT]", "type": "sat", "protocol": "ATA"},
  "model_name": "WDC WD10EZEX-08WN4A0",
  "smart_status": {"passed": true},
  "ata_smart_attributes": {"revision": 16, "table": [
    {"id": 1, "name": "Raw_Read_Error_Rate", "value": 200, "worst": 200, "thresh": 51,
     "raw": {"value": 12, "string": "12"}},
    {"id": 5, "name": "Reallocated_Sector_Ct", "value": 200, "worst": 200, "thresh": 140,
     "raw": {"value": 0, "string": "0"}},
    {"id": 9, "name": "Power_On_Hours", "value": 61, "worst": 61, "thresh": 0,
     "raw": {"value": 28712, "string": "28712"}},
    {"id": 194, "name": "Temperature_Celsius", "value": 110, "worst": 95, "thresh": 0,
     "raw": {"value": 171799609377, "string": "33 (Min/Max 20/40)"}},
    {"id": 197, "name": "Current_Pending_Sector", "value": 200, "worst": 200, "thresh": 0,
     "raw": {"value": 8, "string": "8"}},
    {"id": 198, "name": "Offline_Uncorrectable", "value": 200, "worst": 200, "thresh": 0,
     "raw": {"value": 2, "string": "2"}}]},
  "power_on_time": {"hours": 28712},
  "temperature": {"current": 33}
})json";

// Has no ATA attribute table, so a reading of it must leave reallocated and pending absent, while
// media_errors supplies the uncorrectable count.
const char* const kNvmeDrive = R"json({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "exit_status": 0},
  "device": {"name": "/dev/nvme0", "type": "nvme", "protocol": "NVMe"},
  "smart_status": {"passed": true, "nvme": {"value": 0}},
  "nvme_smart_health_information_log": {"critical_warning": 0, "temperature": 41,
    "available_spare": 98, "available_spare_threshold": 10, "percentage_used": 7,
    "power_on_hours": 3120, "media_errors": 0, "num_err_log_entries": 14},
  "temperature": {"current": 41},
  "power_on_time": {"hours": 3120}
})json";

// A USB bridge that passes no ATA commands through: smartctl opens the device, cannot identify
// it, and says so with bit 1 of its exit status.
const char* const kRefusingBridge = R"json({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "argv": ["smartctl", "--json", "-a", "/dev/sdc"],
    "messages": [{"string": "/dev/sdc: Unknown USB bridge [0x152d:0x0578 (0x214)]",
                  "severity": "error"},
                 {"string": "Please specify device type with the -d option.",
                  "severity": "information"}],
    "exit_status": 2},
  "local_time": {"time_t": 1797461644, "asctime": "Wed Dec 16 22:54:04 2026 UTC"}
})json";

TEST(Smart, ParsesTheValuesShownFromEachKindOfAnswer)
{
    // The comparison covers the whole struct, so a field left unset here is asserted to be absent.
    // The sample's exit status 64 shares no bit with kSmartctlNoAnswerBits (64 & 0x03 is 0), so a
    // nonzero status alone must not make the reading unavailable.
    SmartReading ata;
    ata.available = true;
    ata.passed = true;
    // A reported zero is a value in its own right and differs from an absent one.
    ata.reallocated = 0;
    ata.pending = 8;
    ata.uncorrectable = 2;
    ata.powerOnHours = 28712;
    ata.temperature = 33;  // the packed raw value of attribute 194 is not read as a temperature
    EXPECT_EQ(parseSmartctlJson(kAtaDrive), ata);

    // Reallocated and pending stay unset on purpose: the expected reading holds only what an NVMe
    // drive reports.
    SmartReading nvme;
    nvme.available = true;
    nvme.passed = true;
    nvme.uncorrectable = 0;
    nvme.percentageUsed = 7;
    nvme.availableSpare = 98;
    nvme.powerOnHours = 3120;
    nvme.temperature = 41;
    EXPECT_EQ(parseSmartctlJson(kNvmeDrive), nvme);

    // Nothing is invented for a drive that did not answer.
    for (const char* silent : {kRefusingBridge, "", "not json", "[]",
                               R"({"smartctl": {"exit_status": 0}})",
                               R"({"smartctl": {"exit_status": 1}, "smart_status": {"passed": true}})"}) {
        // The last input carries a passed verdict, yet its exit status 1 hits the no-answer bits,
        // so the refusal must win over the rest of the JSON. The one before it has status 0 but no
        // SMART section, which is just as unavailable.
        EXPECT_EQ(parseSmartctlJson(silent), SmartReading{}) << silent;
    }
}

TEST(Smart, CountsOutOfRangeOrBelowZeroAreNotReported)
{
    // A raw value of all ones (a bridge's garbage) is no count, nor is a negative one.
    const SmartReading odd = parseSmartctlJson(R"({"smartctl": {"exit_status": 0},
        "smart_status": {"passed": true},
        "ata_smart_attributes": {"table": [
          {"id": 5, "raw": {"value": 18446744073709551615}},
          {"id": 197, "raw": {"value": -3}},
          {"id": 198, "raw": {"value": 9223372036854775807}}]},
        "power_on_time": {"hours": -1}})");
    // 18446744073709551615 is 2^64 - 1, too large for std::int64_t; converting it unchecked would
    // give -1.
    EXPECT_EQ(odd.reallocated, std::nullopt);
    EXPECT_EQ(odd.pending, std::nullopt);
    // 2^63 - 1 is the largest value std::int64_t holds, so the range check must still accept it.
    EXPECT_EQ(odd.uncorrectable, 9223372036854775807);
    EXPECT_EQ(odd.powerOnHours, std::nullopt);
    const std::vector<std::string> lines = smartLines(odd, std::nullopt);
    // Searches the finished text as well, so that a wrapped or negative count cannot reach the
    // user as "-1".
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("-1"), std::string::npos) << line;
    }
}

TEST(Smart, TheDrivesFailingBitOverridesAMissingOrPassedVerdict)
{
    // Status 8 sets only kSmartctlFailingBit: 8 & 0x03 is 0, so the answer is readable, but 8 &
    // 0x08 is not, so the verdict becomes false despite "passed": true.
    const SmartReading failing = parseSmartctlJson(
        R"({"smartctl": {"exit_status": 8}, "smart_status": {"passed": true},
            "power_on_time": {"hours": 5}})");
    EXPECT_TRUE(failing.available);
    EXPECT_EQ(failing.passed, false);
}

TEST(Smart, LinesShowTheVerdictTheValuesAndTheirChange)
{
    SmartReading before = parseSmartctlJson(kAtaDrive);
    // The sample has 8 pending sectors; lowering only the earlier reading to 0 makes this the one
    // line with an arrow. The order of the lines is checked too.
    before.pending = 0;
    const SmartReading after = parseSmartctlJson(kAtaDrive);
    EXPECT_EQ(smartLines(before, after),
              (std::vector<std::string>{"SMART overall health: passed", "Reallocated sectors 0",
                                        "Pending sectors 0 → 8", "Uncorrectable sectors 2",
                                        "Power-on hours 28712", "Temperature 33 °C"}));

    const SmartReading nvme = parseSmartctlJson(kNvmeDrive);
    // Two equal readings give plain values without arrows, and the counts this drive never
    // reported get no line at all.
    EXPECT_EQ(smartLines(nvme, nvme),
              (std::vector<std::string>{"SMART overall health: passed", "Uncorrectable sectors 0",
                                        "Wear 7 %", "Available spare 98 %", "Power-on hours 3120",
                                        "Temperature 41 °C"}));

    // This reading was attempted but brought no answer, which earns a line saying so; std::nullopt
    // on both sides means no attempt, and gives no lines.
    const SmartReading none = parseSmartctlJson(kRefusingBridge);
    EXPECT_EQ(smartLines(none, none),
              std::vector<std::string>{"SMART not available through this connection"});
    EXPECT_EQ(smartLines(std::nullopt, std::nullopt), std::vector<std::string>{});

    // A drive that stops answering during the scan keeps its first values, and says so.
    const std::vector<std::string> lost = smartLines(nvme, none);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.front(), "SMART overall health: passed · not available after the scan");

    // Only the verdict differs from the earlier reading, so the change must show in the first
    // line.
    SmartReading failing = nvme;
    failing.passed = false;
    EXPECT_EQ(smartLines(nvme, failing).front(), "SMART overall health: passed → FAILING");
}

}  // namespace
}  // namespace tarnwell
