// The operation status record (status.json) that the window and the command line read from the
// worker's directory: decoded as the readers decode it, and shown as they show it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "model/BsdName.h"
#include "model/Text.h"
#include "platform/StatusRecord.h"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > status::kSizeLimit) {  // the reader refuses larger files before parsing
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<status::Record> record = status::decode(text);
    if (!record) {
        return 0;
    }
    // Every field has its form.
    FUZZ_CHECK(record->pid > 1);
    FUZZ_CHECK(validBSD(record->device, false));
    FUZZ_CHECK(record->started >= 0);
    FUZZ_CHECK(!record->progress || (*record->progress >= 0 && *record->progress <= 1));
    // What the worker writes reads back as the same record.
    const std::string again = status::encode(*record);
    FUZZ_CHECK(status::decode(again) == record);
    // The line people see.
    const std::string line = status::describe(*record);
    FUZZ_CHECK(validUTF8(line));
    FUZZ_CHECK(line.starts_with(record->device));
    return 0;
}
