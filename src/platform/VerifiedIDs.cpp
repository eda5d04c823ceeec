/*
 * Passes device names and registry IDs from a worker to the tool it starts, through a small text
 * file named after the worker's process ID. On the worker's side a Scoped writes the file when
 * constructed and removes it when destroyed, so it must outlive the tool run. The tool takes
 * starter() early, gives it to readStarter and asks permits about a device with the ID it carries
 * at that moment. Format and parse mirror each other, and both sides apply the same ownership and
 * mode test to the directory.
 */
#include "platform/VerifiedIDs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "platform/AtomicFile.h"

namespace tarnwell::verified {

namespace {

constexpr std::size_t kRecordLimit = 65'536;  // a handful of lines; anything larger is not ours

std::string errnoText(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// Closes the descriptor on every return path of read. A failed open leaves a negative value here,
// which is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same number twice, and by the second time it might belong to another
    // open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Only this process's user may change what the object says: owned by the effective user, not
// writable by group or others.
bool closedToOthers(const struct stat& st)
{
    return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Keeps a name from breaking the line format: a space would end it early and a line feed would
// start another entry. The slash rules out paths such as "/dev/disk4". Both write and parse apply
// this test.
bool isName(std::string_view name)
{
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (c <= ' ' || c == 0x7F || c == '/') {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string recordPath(const std::string& directory, pid_t worker)
{
    return directory + "/verified-" + std::to_string(worker);
}

// An empty list gives the header line alone, which parse accepts as a record of no devices;
// permits then refuses every device.
std::string format(const std::vector<Device>& devices)
{
    std::string text(kHeader);
    text += '\n';
    for (const Device& device : devices) {
        text += device.name + ' ' + std::to_string(device.registryID) + '\n';
    }
    return text;
}

std::optional<std::vector<Device>> parse(std::string_view text)
{
    const auto firstEnd = text.find('\n');
    if (firstEnd == std::string_view::npos || text.substr(0, firstEnd) != kHeader) {
        return std::nullopt;
    }
    text.remove_prefix(firstEnd + 1);
    std::vector<Device> devices;
    std::set<std::string, std::less<>> names;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            return std::nullopt;  // a record always ends with a line feed: a cut one is refused
        }
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // The first space splits the line. In "disk4 12 7" the number part is "12 7", where the
        // conversion stops at the second space and the line is refused.
        const auto space = line.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = line.substr(0, space);
        const std::string_view number = line.substr(space + 1);
        Device device;
        // from_chars skips no blanks, takes no sign for an unsigned type and reports overflow, so
        // 18446744073709551616, one above the largest ID, is an error.
        const auto [rest, error] =
            std::from_chars(number.data(), number.data() + number.size(), device.registryID);
        // The set insertion comes last, so a name is noted only once the rest of its line has
        // passed. It fails for a repeated name, for which two IDs could disagree.
        if (!isName(name) || number.empty() || error != std::errc() ||
            rest != number.data() + number.size() || !names.insert(std::string(name)).second) {
            return std::nullopt;
        }
        device.name = std::string(name);
        devices.push_back(std::move(device));
    }
    return devices;
}

void write(const std::string& directory, pid_t worker, const std::vector<Device>& devices)
{
    // All names are checked before the file system is touched, so a refused list leaves no
    // directory or file behind.
    for (const Device& device : devices) {
        if (!isName(device.name)) {
            throw RecordError("cannot record the device name \"" + device.name + "\"");
        }
    }
    // EEXIST says only that something has this name; the checks below decide whether it is a
    // usable directory.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        throw RecordError(errnoText("cannot make " + directory, errno));
    }
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        throw RecordError(errnoText("cannot inspect " + directory, errno));
    }
    if (!S_ISDIR(st.st_mode) || !closedToOthers(st)) {
        throw RecordError(directory +
                          " is not a directory that only this user can write; remove it");
    }
    const std::string target = recordPath(directory, worker);
    // The temporary file lies beside its target because a rename is atomic only within one file
    // system.
    const std::string temp = directory + "/.verified-" + std::to_string(worker) + ".tmp";
    if (const auto problem = platform::replaceFile(temp, target, format(devices), 0644)) {
        throw RecordError(*problem);
    }
}

void remove(const std::string& directory, pid_t worker) noexcept
{
    ::unlink(recordPath(directory, worker).c_str());
}

Scoped::Scoped(std::string directory, pid_t worker, const std::vector<Device>& devices)
    : directory_(std::move(directory)), worker_(worker)
{
    // Uses the member, as the parameter has been moved from. If this throws, the destructor does
    // not run, since the object was never completed.
    write(directory_, worker_, devices);
}

Scoped::~Scoped()
{
    remove(directory_, worker_);
}

Read read(const std::string& directory, pid_t worker)
{
    const std::string path = recordPath(directory, worker);
    // A symbolic link in the record's place makes the open fail with ELOOP, which counts as
    // unusable and not as absent.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        // Nothing there (or no directory at all): the tool was started by hand. Anything else
        // that keeps the record from being read is a record that cannot be trusted.
        return {errno == ENOENT || errno == ENOTDIR ? Lookup::none : Lookup::unusable, {}};
    }
    struct stat dir {};
    struct stat file {};
    // fstat looks at the open descriptor, so the file examined is the one read below even if the
    // path is replaced meanwhile.
    if (::lstat(directory.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !closedToOthers(dir) ||
        ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || !closedToOthers(file) ||
        file.st_size > static_cast<off_t>(kRecordLimit)) {
        return {Lookup::unusable, {}};
    }
    // The size was bounded above, before this allocation.
    std::string text(static_cast<std::size_t>(file.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero here means that the file ended before the size fstat reported, so the text would be
        // incomplete.
        if (n <= 0) {
            return {Lookup::unusable, {}};
        }
        done += static_cast<std::size_t>(n);
    }
    std::optional<std::vector<Device>> devices = parse(text);
    if (!devices) {
        return {Lookup::unusable, {}};
    }
    return {Lookup::found, std::move(*devices)};
}

pid_t starter() noexcept
{
    return ::getppid();
}

Read readStarter(const std::string& directory, pid_t starter)
{
    // A default Read carries Lookup::none, which permits treats as leave to write to any device.
    return starter > 0 ? read(directory, starter) : Read{};
}

bool permits(const Read& record, std::string_view device, std::uint64_t currentID)
{
    switch (record.lookup) {
        case Lookup::none:
            return true;
        case Lookup::unusable:
            return false;
        case Lookup::found:
            break;
    }
    // With "disk4 4294971401" recorded, disk4 passes only while it carries that ID; disk4s1, not
    // listed, is refused. The first match settles it, as parse lets no name occur twice.
    for (const Device& listed : record.devices) {
        if (listed.name == device) {
            return listed.registryID == currentID;
        }
    }
    return false;
}

}  // namespace tarnwell::verified
