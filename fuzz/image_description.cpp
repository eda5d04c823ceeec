// An image's first bytes as the review describes them: an ISO 9660 volume's name, the partition
// map (MBR or GPT) with its partitions and their types, and the file system and label of each
// partition that starts within the head. The first 8 bytes of the input are the whole image's
// size, the rest is its head.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "image/Inspect.h"
#include "model/Text.h"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Taker input(data, size);
    const auto imageBytes = input.take<std::int64_t>();
    const std::vector<std::string> lines =
        image::describeImage(std::span<const std::uint8_t>(input.data(), input.size()), imageBytes);
    // The lines go to the review as plain text: valid UTF-8, no control characters (a label's
    // bytes come from the file), nothing that turns the text's direction around.
    for (const std::string& line : lines) {
        FUZZ_CHECK(!line.empty());
        FUZZ_CHECK(validUTF8(line));
        for (const char c : line) {
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        }
        for (std::size_t at = 0; at + 1 < line.size(); ++at) {  // C1 controls: C2 80..C2 9F
            FUZZ_CHECK(!(line[at] == '\xC2' && static_cast<unsigned char>(line[at + 1]) <= 0x9F &&
                         static_cast<unsigned char>(line[at + 1]) >= 0x80));
        }
        for (std::size_t at = 0; at < line.size(); ++at) {
            FUZZ_CHECK(bidiControlLength(std::string_view(line).substr(at)) == 0);
        }
    }
    return 0;
}
