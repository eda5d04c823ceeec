#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <sys/types.h>

// The data of a simulated drive, kept small on the host's disk. A drive's image is a sparse file
// of the drive's size; what is written to it is kept in it, except what can be told more briefly:
// a run of 512-byte units that differ from each other only in their second 64-bit word, which
// counts up by 512 from unit to unit (a unit carries its own position, as the capacity check's
// blocks do), is kept as one record in a file beside the image, and its place in the image stays
// a hole. So checking every block of a 1 TB simulated drive stores a few records, not a terabyte.
// Whatever cannot be told that way goes into the image, up to kStoredLimit bytes of it: past that
// a write fails as on a full device. Qt-free.
namespace tarnwell::sim {

class ImageStore {
public:
    // Bytes of raw data one image may hold on the host's disk.
    static constexpr std::int64_t kStoredLimit = 1'073'741'824;
    static constexpr std::int64_t kUnitBytes = 512;
    static constexpr std::size_t kUnitWords = kUnitBytes / 8;

    // The image open at `fd` (not owned), its records in `records` (read now when present and
    // made for this very image file). `storedLimit`: the bound on raw data (tests lower it).
    ImageStore(int fd, std::filesystem::path records, std::int64_t storedLimit = kStoredLimit);
    ~ImageStore();
    ImageStore(const ImageStore&) = delete;
    ImageStore& operator=(const ImageStore&) = delete;

    // Positioned transfers at byte `at` of the image: bytes moved, or -errno.
    ssize_t write(const char* data, std::int64_t length, std::int64_t at);
    ssize_t read(char* data, std::int64_t length, std::int64_t at);
    // Saves the records and flushes the image: 0 or -errno.
    int flush();

    // The records: units [start, end) hold words 0 and 2.. of `pattern` and, as word 1, their own
    // byte position plus `delta` (modulo 2^64).
    struct Run {
        std::int64_t start = 0;
        std::int64_t end = 0;
        std::uint64_t delta = 0;
        std::size_t pattern = 0;
        bool operator==(const Run&) const = default;
    };
    using Pattern = std::array<std::uint64_t, kUnitWords>;  // word 1 unused (0)
    const std::vector<Run>& runs() const { return runs_; }

private:
    // The run `data` forms at `at`, when it is one.
    std::optional<std::pair<Run, Pattern>> asRun(const char* data, std::int64_t length,
                                                 std::int64_t at) const;
    void cut(std::int64_t start, std::int64_t end);
    void insert(Run run, const Pattern& pattern);
    void load();
    int save();

    int fd_;
    std::filesystem::path records_;
    std::int64_t storedLimit_;
    std::vector<Run> runs_;  // sorted by start, never overlapping
    std::vector<Pattern> patterns_;
    bool dirty_ = false;
};

}  // namespace tarnwell::sim
