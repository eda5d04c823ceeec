#include "model/CapacityFindings.h"

#include <gtest/gtest.h>

namespace tarnwell {
namespace {

// What a person reads after a check: the real size of a counterfeit and what became of the rest,
// or how many positions found nothing; a stopped full check says how far it came.
TEST(CapacityLines, EachFinding)
{
    const auto result = [](CapacityFinding finding, std::optional<std::int64_t> stoppedAt = {}) {
        DiskResult r;
        r.capacity = finding;
        r.stoppedAt = stoppedAt;
        return r;
    };
    struct Row {
        const char* name;
        DiskResult result;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"quick, genuine", result({false, 97, {}}),
         {"All 256 GB checked at 97 positions: no sign of a counterfeit"}},
        {"full, genuine", result({true, 97, {}}),
         {"All 256 GB written and read back: no sign of a counterfeit"}},
        {"counterfeit", result({false, 97, 7'800'000'000}),
         {"Real capacity about 7.8 GB of 256 GB claimed",
          "This drive claims more than it holds: whatever is written past its real capacity is "
          "lost or overwrites what it already holds.",
          "The new volume covers only the part that keeps what is written to it; the rest of the "
          "drive is left unpartitioned, so nothing written to the volume is lost."}},
        {"full check stopped on a counterfeit", result({false, 97, 8'000'000'000}, 3'999'999'999),
         {"Real capacity about 8 GB of 256 GB claimed",
          "This drive claims more than it holds: whatever is written past its real capacity is "
          "lost or overwrites what it already holds.",
          "The new volume covers only the part that keeps what is written to it; the rest of the "
          "drive is left unpartitioned, so nothing written to the volume is lost.",
          "Full check stopped at 49 % \u00B7 4 GB read back; the drive was erased and has a fresh "
          "volume"}},
        {"not a check", DiskResult{}, {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(capacityLines(row.result, 256'000'000'000), row.lines) << row.name;
    }
}

}  // namespace
}  // namespace tarnwell
