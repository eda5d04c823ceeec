// The swap list (/proc/swaps).
#include <algorithm>
#include <sstream>

#include "linux/SysTree.h"

namespace tarnwell::linuxtool {

// A line that does not give both a path and a type, such as an empty one, adds no entry. Type
// "partition" sets the flag; "file" leaves it false.
std::vector<SwapEntry> parseSwaps(std::string_view text)
{
    std::vector<SwapEntry> swaps;
    std::istringstream lines{std::string(text)};
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
        if (header) {  // "Filename  Type  Size  Used  Priority"
            header = false;
            continue;
        }
        std::istringstream fields(line);
        std::string path;
        std::string type;
        if (!(fields >> path >> type)) {
            continue;
        }
        // Paths with blanks are written with octal escapes ("\040").
        std::string unescaped;
        for (std::size_t i = 0; i < path.size(); ++i) {
            // Three characters must follow the backslash, or it is kept as it is. In
            // "/swap\040file" the backslash is at 5, "040" is octal for 32, a blank, and i moves
            // to 8, so the loop goes on with the "f" at 9.
            if (path[i] == '\\' && i + 3 < path.size()) {
                const std::string digits = path.substr(i + 1, 3);
                if (digits.size() == 3 && std::all_of(digits.begin(), digits.end(), [](char c) {
                        return c >= '0' && c <= '7';
                    })) {
                    unescaped.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                    i += 3;
                    continue;
                }
            }
            unescaped.push_back(path[i]);
        }
        swaps.push_back({unescaped, type == "partition"});
    }
    return swaps;
}

}  // namespace tarnwell::linuxtool
