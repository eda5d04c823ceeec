#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What capacity checks found, so that every window and command line can mark a drive that keeps
// less than it claims for as long as it stays attached: one file, "capacity.json", in the
// worker's run directory (platform::verifiedIDsDirectory(): /run/tarnwell on Linux, the world's
// var/run/tarnwell in a simulated world), written by the worker, readable by everyone:
//
//   {"drives":[{"device":"disk12","registryID":4711,"claimedBytes":64000000000,
//               "realBytes":4294967296}]}
//
// An entry stands for the drive that carried the name and registry ID when it was checked; a
// drive plugged in again gets a new name and ID, and so no mark. Readers take the file as
// untrusted input, as the status record's (bounded, owned by root or the reader, closed to
// others). Qt-free; logs nothing.
namespace tarnwell::capacityrecord {

inline constexpr std::string_view kFileName = "capacity.json";
inline constexpr std::size_t kSizeLimit = 65'536;
inline constexpr std::size_t kEntryLimit = 64;

struct Entry {
    std::string device;  // whole-disk BSD name
    std::uint64_t registryID = 0;
    std::int64_t claimedBytes = 0;
    std::int64_t realBytes = 0;
    bool operator==(const Entry&) const = default;
};

std::string encode(const std::vector<Entry>& entries);
// The well-formed entries of the text; nothing when it is not one JSON object of that form.
std::vector<Entry> decode(std::string_view text);

// Worker side: records what a check of `device` found (`realBytes` absent: it keeps what it
// claims, and any mark goes), keeping the other entries whose device `stillAttached` says carries
// their ID still. Atomic (temporary file, fsync, rename), mode 0644, in a directory only this user
// can write. Throws std::runtime_error.
template <typename StillAttached>
void record(const std::string& directory, const Entry& found, bool keepsLess,
            const StillAttached& stillAttached);
void writeEntries(const std::string& directory, const std::vector<Entry>& entries);

// Reader side: every trusted entry (none when the file is missing or not to be trusted).
std::vector<Entry> read(const std::string& directory);

// What a check found for this very drive: its real size, when it keeps less than it claims.
std::optional<std::int64_t> keeps(const std::string& directory, const std::string& device,
                                  std::uint64_t registryID, std::int64_t claimedBytes);

template <typename StillAttached>
void record(const std::string& directory, const Entry& found, bool keepsLess,
            const StillAttached& stillAttached)
{
    std::vector<Entry> entries;
    for (const Entry& entry : read(directory)) {
        if (entry.device != found.device && stillAttached(entry) &&
            entries.size() + 1 < kEntryLimit) {
            entries.push_back(entry);
        }
    }
    if (keepsLess) {
        entries.push_back(found);
    }
    writeEntries(directory, entries);
}

}  // namespace tarnwell::capacityrecord
