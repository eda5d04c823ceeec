/*
 * Stores the results of capacity checks as JSON in a run directory and looks them up again.
 * Writing encodes the entries and replaces the file in one step, throwing on failure. Reading
 * checks directory and file before decoding, and answers any problem with an empty list, so
 * callers can't tell a refused file from a missing one.
 */
#include "platform/CapacityRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "model/BsdName.h"
#include "platform/AtomicFile.h"
#include "platform/Spawn.h"

namespace tarnwell::capacityrecord {

namespace {

using nlohmann::json;

std::runtime_error failure(const std::string& what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Root writes the file on a real system; in a simulated world the worker runs as the user who
// reads it. Nobody else's file is believed.
bool trusted(const struct stat& st)
{
    // Mode 0644 passes; 0664 fails because the group could write.
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string path(const std::string& directory)
{
    return directory + "/" + std::string(kFileName);
}

}  // namespace

std::string encode(const std::vector<Entry>& entries)
{
    json list = json::array();
    for (const Entry& e : entries) {
        list.push_back({{"device", e.device},
                        {"registryID", e.registryID},
                        {"claimedBytes", e.claimedBytes},
                        {"realBytes", e.realBytes}});
    }
    return json{{"drives", list}}.dump();
}

std::vector<Entry> decode(std::string_view text)
{
    std::vector<Entry> entries;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
    // the empty list.
    const json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("drives") || !j["drives"].is_array()) {
        return entries;
    }
    for (const json& e : j["drives"]) {
        // A malformed entry is skipped alone, so its neighbours still count. A registryID of -1
        // parses as signed and fails the unsigned test.
        if (!e.is_object() || !e.contains("device") || !e["device"].is_string() ||
            !e.contains("registryID") || !e["registryID"].is_number_unsigned() ||
            !e.contains("claimedBytes") || !e["claimedBytes"].is_number_integer() ||
            !e.contains("realBytes") || !e["realBytes"].is_number_integer()) {
            continue;
        }
        Entry entry{e["device"].get<std::string>(), e["registryID"].get<std::uint64_t>(),
                    e["claimedBytes"].get<std::int64_t>(), e["realBytes"].get<std::int64_t>()};
        // Only a real shortfall is kept: 4294967296 of 64000000000 passes, equal sizes do not. As
        // realBytes is at least 0, claimedBytes must be positive.
        if (!validBSD(entry.device, true) || entry.realBytes < 0 ||
            entry.realBytes >= entry.claimedBytes || entries.size() >= kEntryLimit) {
            continue;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void writeEntries(const std::string& directory, const std::vector<Entry>& entries)
{
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        throw failure("cannot make " + directory, errno);
    }
    struct stat st {};
    // The directory may have existed already, so its owner and mode are checked; lstat makes a
    // link in its place fail the S_ISDIR test.
    if (::lstat(directory.c_str(), &st) != 0) {
        throw failure("cannot inspect " + directory, errno);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        throw std::runtime_error(directory + " is not a directory that only this user can write");
    }
    // The temporary file sits beside its target because rename cannot cross file systems; the
    // process ID keeps two writers apart.
    const std::string temp = directory + "/.capacity-" + std::to_string(::getpid()) + ".tmp";
    if (const auto problem = platform::replaceFile(temp, path(directory), encode(entries), 0644)) {
        throw std::runtime_error(*problem);
    }
}

std::vector<Entry> read(const std::string& directory)
{
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO bears this name.
    platform::Descriptor fd(::open(path(directory).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return {};
    }
    struct stat dir {};
    struct stat file {};
    // fstat looks at the opened descriptor, so the file checked is the one read even if a rename
    // replaces it meanwhile.
    if (::lstat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !trusted(dir) ||
        ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || !trusted(file) ||
        file.st_size > static_cast<off_t>(kSizeLimit)) {
        return {};
    }
    std::string text(static_cast<std::size_t>(file.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An end before the measured size means the file shrank, so the partial text is dropped.
        if (n <= 0) {
            return {};
        }
        done += static_cast<std::size_t>(n);
    }
    return decode(text);
}

std::optional<std::int64_t> keeps(const std::string& directory, const std::string& device,
                                  std::uint64_t registryID, std::int64_t claimedBytes)
{
    for (const Entry& entry : read(directory)) {
        // All three values must match, so a reused device name with another registry ID finds
        // nothing.
        if (entry.device == device && entry.registryID == registryID &&
            entry.claimedBytes == claimedBytes) {
            return entry.realBytes;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwell::capacityrecord
