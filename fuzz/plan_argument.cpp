// The worker's one argument: the Base64 text of a JSON plan. The input is tried twice: as the
// argument itself (the text the worker receives, with its length limit and strict Base64), and as
// the JSON bytes behind a well-formed argument, so that the plan reader is reached without the
// fuzzer having to find valid Base64 first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "model/Wire.h"

namespace {

using namespace tarnwell;

// What the worker does with its argument before it takes the lock.
void readArgument(std::string_view argument)
{
    if (argument.size() >= 262'144) {
        return;
    }
    const std::optional<std::string> json = wire::base64Decode(argument);
    if (!json) {
        return;
    }
    // Strict Base64 has one spelling per byte string.
    FUZZ_CHECK(wire::base64Encode(*json) == argument);
    DiskPlan plan;
    try {
        plan = wire::decodePlan(*json);
    } catch (const wire::WireError&) {
        return;
    }
    // A plan that was read is written back in the one compact form, which reads as the same plan.
    const std::string again = wire::encode(plan);
    FUZZ_CHECK(wire::decodePlan(again) == plan);
    FUZZ_CHECK(wire::encode(wire::decodePlan(again)) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    readArgument(bytes);
    const std::string encoded = wire::base64Encode(bytes);
    const std::optional<std::string> decoded = wire::base64Decode(encoded);
    FUZZ_CHECK(decoded && *decoded == bytes);
    readArgument(encoded);
    return 0;
}
