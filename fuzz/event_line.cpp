// One line of the worker's event stream as the window side reads it: cut from the byte stream by
// the line decoder (in two chunks split where the input says) and decoded as an event.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "model/Wire.h"
#include "process/PrivilegedRunner.h"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte picks where the line is cut into two chunks; the rest is the line.
    const std::size_t cut = data[0] % size;
    std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool oneLine = line.find('\n') == std::string::npos;
    line.push_back('\n');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());

    PrivilegedRunner::LineDecoder decoder;
    std::vector<OperationEvent> events = decoder.feed(std::span(bytes, cut));
    const std::vector<OperationEvent> rest =
        decoder.feed(std::span(bytes + cut, line.size() - cut));
    events.insert(events.end(), rest.begin(), rest.end());
    FUZZ_CHECK(decoder.buffered() == 0);

    if (oneLine) {
        // The decoder yields the line exactly when the event reader accepts it on its own.
        std::optional<OperationEvent> direct;
        try {
            direct = wire::decodeEvent(std::string_view(line).substr(0, line.size() - 1));
        } catch (const wire::WireError&) {
        }
        FUZZ_CHECK(events.size() == (direct ? 1u : 0u));
        if (direct) {
            FUZZ_CHECK(events.front() == *direct);
        }
    }
    for (const OperationEvent& event : events) {
        // An event that was read and can be written reads back as itself.
        if (const std::optional<std::string> again = wire::encode(event)) {
            FUZZ_CHECK(wire::decodeEvent(*again) == event);
        }
    }
    return 0;
}
