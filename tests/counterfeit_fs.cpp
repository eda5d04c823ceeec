// A counterfeit drive for the root-only tests: a FUSE file system with one regular file, "disk",
// whose size is the claimed capacity while only the first `real` bytes are stored. A loop device
// attached to that file behaves like a fake-capacity stick:
//   wrap — offset o lands on o mod real, so writes past the real size overwrite the start;
//   drop — writes at or past the real size are accepted and lost, reads there return zeros;
//   fail — writes at or past the real size are accepted and lost, reads there fail (EIO).
// With --cache BYTES the drive answers reads of what was among its last BYTES written (in
// 512-byte units) as written, whatever it kept: the small cache some fake controllers have.
//
//   tarnwell-counterfeit-fs MOUNTPOINT --claimed BYTES --real BYTES --mode wrap|drop|fail
//                           [--cache BYTES] [--backing FILE] [-f] [-s] [-d] [-o OPTIONS]
//
// The stored bytes live in FILE (created if absent, set to `real` bytes, sparse), or else in an
// unnamed temporary file under /var/tmp that goes away with the process. -f, -s, -d and -o go to
// libfuse as they are (foreground, single-threaded, debug, mount options).
//
// libfuse 3.14.0 prints "Ignoring invalid max threads value 4294967295" as it starts the
// multi-threaded loop: its own default, harmless.
//
// Every open is direct I/O: the kernel must not keep pages of "disk", since in wrap mode a write
// at one offset changes what another offset reads, which its page cache could not know.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Mode { Wrap, Drop, Fail };

struct Drive {
    std::int64_t claimed = 0;
    std::int64_t real = 0;
    Mode mode = Mode::Wrap;
    int store = -1;  // the first `real` bytes
    std::int64_t cacheBytes = 0;
};

Drive drive;

// The cache: the 512-byte units among the last `cacheBytes` written, with what was written.
// libfuse runs requests on several threads.
constexpr std::int64_t kUnit = 512;
struct CachedUnit {
    std::array<char, kUnit> bytes{};
    std::uint64_t serial = 0;
};
std::mutex cacheLock;
std::unordered_map<std::int64_t, CachedUnit> cache;
std::deque<std::pair<std::int64_t, std::uint64_t>> cacheOrder;
std::uint64_t cacheSerial = 0;

void remember(const char* buffer, std::int64_t length, std::int64_t offset)
{
    if (drive.cacheBytes <= 0) {
        return;
    }
    const std::lock_guard<std::mutex> guard(cacheLock);
    for (std::int64_t at = 0; at + kUnit <= length; at += kUnit) {
        if ((offset + at) % kUnit != 0) {
            continue;
        }
        const std::int64_t unit = (offset + at) / kUnit;
        CachedUnit& cached = cache[unit];
        std::memcpy(cached.bytes.data(), buffer + at, kUnit);
        cached.serial = ++cacheSerial;
        cacheOrder.emplace_back(unit, cached.serial);
        while (static_cast<std::int64_t>(cacheOrder.size()) * kUnit > drive.cacheBytes) {
            const auto [oldest, serial] = cacheOrder.front();
            cacheOrder.pop_front();
            const auto found = cache.find(oldest);
            if (found != cache.end() && found->second.serial == serial) {
                cache.erase(found);
            }
        }
    }
}

// Overlays the cached units on what was read; false when a unit past the real size of a drive
// whose reads fail there is not cached.
bool answerFromCache(char* buffer, std::int64_t length, std::int64_t offset)
{
    const std::lock_guard<std::mutex> guard(cacheLock);
    for (std::int64_t at = 0; at < length; at += kUnit) {
        const std::int64_t unit = (offset + at) / kUnit;
        const auto found = cache.find(unit);
        if (found != cache.end() && (offset + at) % kUnit == 0 && at + kUnit <= length) {
            std::memcpy(buffer + at, found->second.bytes.data(), kUnit);
        } else if (drive.mode == Mode::Fail && offset + at + kUnit > drive.real) {
            return false;
        }
    }
    return true;
}

constexpr const char* kDiskPath = "/disk";

// One stretch of the claimed range and where it is stored; `stored` is -1 for a stretch that is
// not stored at all (drop mode past the real size).
struct Piece {
    std::int64_t length;
    std::int64_t stored;
};

// The first stretch of [offset, offset + length) that maps onto one contiguous stored range.
Piece firstPiece(std::int64_t offset, std::int64_t length)
{
    if (drive.mode == Mode::Wrap) {
        const std::int64_t at = offset % drive.real;
        return {std::min(length, drive.real - at), at};
    }
    if (offset < drive.real) {
        return {std::min(length, drive.real - offset), offset};
    }
    return {length, -1};
}

// Clips a request to the claimed size: the file ends there, as the device would.
std::int64_t clip(off_t offset, size_t size)
{
    if (offset < 0 || offset >= drive.claimed) {
        return 0;
    }
    return std::min<std::int64_t>(static_cast<std::int64_t>(size), drive.claimed - offset);
}

int doGetattr(const char* path, struct stat* st, struct fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kDiskPath) == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = drive.claimed;
        st->st_blksize = 4096;
        st->st_blocks = drive.real / 512;
        return 0;
    }
    return -ENOENT;
}

int doReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, kDiskPath + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

int doOpen(const char* path, struct fuse_file_info* fi)
{
    if (std::strcmp(path, kDiskPath) != 0) {
        return std::strcmp(path, "/") == 0 ? -EISDIR : -ENOENT;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int doRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*)
{
    if (std::strcmp(path, kDiskPath) != 0) {
        return -ENOENT;
    }
    const std::int64_t total = clip(offset, size);
    std::int64_t done = 0;
    while (done < total) {
        const Piece piece = firstPiece(offset + done, total - done);
        char* into = buffer + done;
        if (piece.stored < 0) {
            std::memset(into, 0, piece.length);
        } else {
            std::int64_t got = 0;
            while (got < piece.length) {
                const ssize_t n = ::pread(drive.store, into + got, piece.length - got,
                                          piece.stored + got);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n < 0) {
                    return -errno;
                }
                if (n == 0) {  // the store is shorter than `real`: a hole reads as zeros
                    std::memset(into + got, 0, piece.length - got);
                    break;
                }
                got += n;
            }
        }
        done += piece.length;
    }
    if (!answerFromCache(buffer, total, offset)) {
        return -EIO;
    }
    return static_cast<int>(total);
}

int doWrite(const char* path, const char* buffer, size_t size, off_t offset,
            struct fuse_file_info*)
{
    if (std::strcmp(path, kDiskPath) != 0) {
        return -ENOENT;
    }
    const std::int64_t total = clip(offset, size);
    if (total == 0 && size > 0) {
        return -ENOSPC;
    }
    std::int64_t done = 0;
    while (done < total) {
        const Piece piece = firstPiece(offset + done, total - done);
        for (std::int64_t put = 0; piece.stored >= 0 && put < piece.length;) {
            const ssize_t n = ::pwrite(drive.store, buffer + done + put, piece.length - put,
                                       piece.stored + put);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return -errno;
            }
            put += n;
        }
        done += piece.length;
    }
    remember(buffer, total, offset);
    return static_cast<int>(total);
}

// The size of "disk" is fixed, as a device's is: truncating it (an O_TRUNC open) changes nothing.
int doTruncate(const char* path, off_t, struct fuse_file_info*)
{
    return std::strcmp(path, kDiskPath) == 0 ? 0 : -EACCES;
}

int doFlush(const char*, struct fuse_file_info*)
{
    return 0;
}

int doFsync(const char*, int, struct fuse_file_info*)
{
    return ::fdatasync(drive.store) == 0 ? 0 : -errno;
}

// The loop device turns discards and zeroing into hole punching and zeroing of "disk": both are
// passed on to the stored ranges the claimed range maps onto. Allocation changes nothing.
int doFallocate(const char* path, int mode, off_t offset, off_t length, struct fuse_file_info*)
{
    if (std::strcmp(path, kDiskPath) != 0) {
        return -ENOENT;
    }
    const int supported = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
    if ((mode & ~supported) != 0) {
        return -EOPNOTSUPP;
    }
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == 0) {
        return 0;
    }
    const std::int64_t total = clip(offset, static_cast<size_t>(std::max<off_t>(length, 0)));
    std::int64_t done = 0;
    while (done < total) {
        const Piece piece = firstPiece(offset + done, total - done);
        if (piece.stored >= 0 &&
            ::fallocate(drive.store, mode | FALLOC_FL_KEEP_SIZE, piece.stored, piece.length) != 0) {
            return -errno;
        }
        done += piece.length;
        if (drive.mode == Mode::Wrap && done >= drive.real) {
            break;  // every stored byte has been reached
        }
    }
    return 0;
}

void* doInit(struct fuse_conn_info*, struct fuse_config* config)
{
    config->direct_io = 1;
    config->kernel_cache = 0;
    config->entry_timeout = 60;
    config->attr_timeout = 60;
    return nullptr;
}

void usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: tarnwell-counterfeit-fs MOUNTPOINT --claimed BYTES --real BYTES "
                 "--mode wrap|drop|fail [--cache BYTES] [--backing FILE] [-f] [-s] [-d] "
                 "[-o OPTIONS]\n");
}

[[noreturn]] void bad(const std::string& message)
{
    std::fprintf(stderr, "tarnwell-counterfeit-fs: %s\n", message.c_str());
    usage(stderr);
    std::exit(2);
}

std::int64_t bytes(const char* option, std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value <= 0) {
        bad(std::string(option) + " wants a positive whole number of bytes, not \"" +
            std::string(text) + "\"");
    }
    return value;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mountpoint;
    std::string backing;
    std::string mode;
    std::int64_t claimed = 0;
    std::int64_t real = 0;
    std::vector<std::string> fuseOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                bad(std::string(arg) + " wants a value");
            }
            return argv[++i];
        };
        if (arg == "--claimed") {
            claimed = bytes("--claimed", value());
        } else if (arg == "--real") {
            real = bytes("--real", value());
        } else if (arg == "--mode") {
            mode = value();
        } else if (arg == "--cache") {
            drive.cacheBytes = bytes("--cache", value());
        } else if (arg == "--backing") {
            backing = value();
        } else if (arg == "-f" || arg == "-s" || arg == "-d") {
            fuseOptions.emplace_back(arg);
        } else if (arg == "-o") {
            fuseOptions.emplace_back(arg);
            fuseOptions.emplace_back(value());
        } else if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (!arg.empty() && arg.front() != '-' && mountpoint.empty()) {
            mountpoint = arg;
        } else {
            bad("unexpected argument \"" + std::string(arg) + "\"");
        }
    }
    if (mountpoint.empty()) {
        bad("no mount point given");
    }
    if (claimed == 0 || real == 0) {
        bad("both --claimed and --real are needed");
    }
    if (real > claimed) {
        bad("--real (" + std::to_string(real) + ") is larger than --claimed (" +
            std::to_string(claimed) + ")");
    }
    if (mode == "wrap") {
        drive.mode = Mode::Wrap;
    } else if (mode == "drop") {
        drive.mode = Mode::Drop;
    } else if (mode == "fail") {
        drive.mode = Mode::Fail;
    } else {
        bad(mode.empty() ? "no --mode given"
                         : "--mode is wrap, drop or fail, not \"" + mode + "\"");
    }
    drive.claimed = claimed;
    drive.real = real;

    drive.store = backing.empty()
                      ? ::open("/var/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)
                      : ::open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (drive.store < 0 || ::ftruncate(drive.store, real) != 0) {
        std::fprintf(stderr, "tarnwell-counterfeit-fs: cannot set up the store %s: %s\n",
                     backing.empty() ? "under /var/tmp" : backing.c_str(), std::strerror(errno));
        return 1;
    }

    std::vector<std::string> args{argv[0], mountpoint, "-o", "fsname=counterfeit,subtype=counterfeit"};
    args.insert(args.end(), fuseOptions.begin(), fuseOptions.end());
    std::vector<char*> raw;
    for (std::string& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);

    struct fuse_operations operations = {};
    operations.getattr = doGetattr;
    operations.readdir = doReaddir;
    operations.open = doOpen;
    operations.read = doRead;
    operations.write = doWrite;
    operations.truncate = doTruncate;
    operations.flush = doFlush;
    operations.fsync = doFsync;
    operations.fallocate = doFallocate;
    operations.init = doInit;
    return fuse_main(static_cast<int>(raw.size() - 1), raw.data(), &operations, nullptr);
}
