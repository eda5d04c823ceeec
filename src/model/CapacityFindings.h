#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/Records.h"

// What a capacity check's numbers mean to the person holding the drive: how much it really
// holds, what became of the rest, how far a stopped full check got. Every front end (the activity
// log, the command line, the support report) takes its texts from here. Pure.
namespace tarnwell {

// The lines of a capacity check's result for a drive that claims `claimedBytes`, e.g. "Real
// capacity about 7.8 GB of 256 GB claimed"; empty for any other result.
std::vector<std::string> capacityLines(const DiskResult& result, std::int64_t claimedBytes);

// The mark of a drive that a check found to keep less than it claims, e.g. "Keeps about 4.3 GB
// of 64 GB".
std::string keepsText(std::int64_t realBytes, std::int64_t claimedBytes);

}  // namespace tarnwell
