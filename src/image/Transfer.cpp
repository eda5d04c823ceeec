#include "image/Transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "image/Checksums.h"
#include "image/Encoder.h"
#include "image/ImageStream.h"
#include "image/Inspect.h"
#include "image/Sha256.h"

namespace tarnwell::image {

namespace {

constexpr std::size_t kChunkBytes = 4 << 20;
// The most a pipe may hold for an ordinary user (/proc/sys/fs/pipe-max-size by default): the
// more it holds, the less either side waits for the other.
constexpr int kPipeBytes = 1 << 20;

std::string errorText(int error)
{
    return std::strerror(error);
}

// Opens a file the user named, for reading, as this (unprivileged) process: a regular file only.
platform::Descriptor openImage(const std::string& path, struct stat& info)
{
    platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        throw ImageError(path + " could not be opened: " + errorText(errno));
    }
    if (::fstat(fd.get(), &info) != 0) {
        throw ImageError(path + " could not be read: " + errorText(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw ImageError(path + " is not a regular file");
    }
    return fd;
}

std::int64_t modifiedOf(const struct stat& info)
{
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// A small text file beside the image (a block map, a checksum list), or absent when there is
// none. Throws when it is there but cannot be read or is implausibly large.
std::optional<std::string> readBeside(const std::filesystem::path& path)
{
    platform::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw ImageError(path.string() + " could not be opened: " + errorText(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > (64 << 20)) {
        throw ImageError(path.string() + " is not a readable file");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw ImageError(path.string() + " could not be read: " + errorText(errno));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Keeps SIGPIPE from ending the process when the worker's end of a pipe goes away: the write
// fails with EPIPE instead, and the signal left pending on this thread is taken.
void blockBrokenPipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void takeBrokenPipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
}

struct Cancelled {};

}  // namespace

ImageSpec ImageInfo::spec(bool verify) const
{
    ImageSpec spec;
    spec.name = name;
    spec.bytes = bytes;
    if (blockMap) {
        spec.mappedBytes = blockMap->mappedBytes;
    }
    spec.verify = verify;
    // With a block map only its ranges are read, so a checksum of the whole file cannot be
    // compared; the ranges' own checksums check the data instead.
    if (!blockMap) {
        spec.sha256 = sha256;
        spec.sha256From = sha256From;
    }
    return spec;
}

ImageInfo inspectImage(const std::string& path, const std::function<void(std::int64_t)>& counted)
{
    struct stat info {};
    const platform::Descriptor fd = openImage(path, info);
    ImageInfo image;
    image.path = path;
    image.name = std::filesystem::path(path).filename().string();
    image.fileBytes = info.st_size;
    image.device = info.st_dev;
    image.inode = info.st_ino;
    image.modified = modifiedOf(info);

    std::uint8_t magic[8] = {};
    const ssize_t got = ::pread(fd.get(), magic, sizeof magic, 0);
    image.compression = compressionOf({magic, got > 0 ? static_cast<std::size_t>(got) : 0});

    // The head for the description, then (where the file does not state the size) the rest,
    // counted.
    std::unique_ptr<Decoder> decoder = makeDecoder(fd.get(), image.compression);
    // Not zeroed first: clearing 16 MiB that the read overwrites at once cost a command tens of
    // milliseconds (a page fault per 4 KiB, twice).
    const auto head = std::make_unique_for_overwrite<std::uint8_t[]>(kInspectBytes);
    const std::size_t headBytes = decoder->read(head.get(), kInspectBytes);
    std::optional<std::int64_t> size = statedSize(fd.get(), image.compression);
    if (!size) {
        std::int64_t total = static_cast<std::int64_t>(headBytes);
        std::vector<std::uint8_t> buffer(kChunkBytes);
        for (std::size_t n; (n = decoder->read(buffer.data(), buffer.size())) > 0;) {
            total += static_cast<std::int64_t>(n);
            if (counted) {
                counted(total);
            }
        }
        size = total;
    }
    image.bytes = *size;
    if (image.bytes < 1) {
        throw ImageError(path + " holds no data");
    }
    image.contents = describeImage({head.get(), headBytes}, image.bytes);

    const std::filesystem::path beside = std::filesystem::path(path).parent_path();
    const std::filesystem::path folder = beside.empty() ? std::filesystem::path(".") : beside;
    // A block map named after the image, or after the image without its compression suffix
    // (bmaptool's own habit: x.img.bmap beside x.img.xz).
    std::vector<std::string> mapNames{image.name + ".bmap"};
    if (image.compression != Compression::none) {
        const auto dot = image.name.rfind('.');
        if (dot != std::string::npos && dot > 0) {
            mapNames.push_back(image.name.substr(0, dot) + ".bmap");
        }
    }
    for (const std::string& mapName : mapNames) {
        if (const auto text = readBeside(folder / mapName)) {
            BlockMap map = parseBlockMap(*text);
            if (map.imageBytes != image.bytes) {
                throw ImageError(mapName + " describes an image of " + std::to_string(map.imageBytes) +
                                 " bytes, not this one of " + std::to_string(image.bytes) + " bytes");
            }
            image.blockMap = std::move(map);
            image.blockMapName = mapName;
            break;
        }
    }
    for (const std::string_view suffix : kChecksumSuffixes) {
        const std::string listName = image.name + std::string(suffix);
        if (const auto text = readBeside(folder / listName)) {
            if ((image.sha256 = checksumFor(*text, image.name, true))) {
                image.sha256From = listName;
                return image;
            }
        }
    }
    for (const std::string_view listName : kChecksumFiles) {
        if (const auto text = readBeside(folder / listName)) {
            if ((image.sha256 = checksumFor(*text, image.name, false))) {
                image.sha256From = std::string(listName);
                return image;
            }
        }
    }
    return image;
}

// ---- Transfer ----

Transfer::Transfer() : cancel_(::eventfd(0, EFD_CLOEXEC))
{
    if (cancel_.get() < 0) {
        throw ImageError("no event descriptor: " + errorText(errno));
    }
}

Transfer::~Transfer() = default;

void Transfer::cancel()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancel_.get(), &one, sizeof one);
}

// ---- WriteFeed ----

WriteFeed::WriteFeed(const ImageInfo& info) : info_(info)
{
    struct stat now {};
    file_ = openImage(info.path, now);
    if (now.st_dev != info.device || now.st_ino != info.inode || now.st_size != info.fileBytes ||
        modifiedOf(now) != info.modified) {
        throw ImageError(info.path + " changed since it was chosen: choose it again");
    }
    platform::Pipe pipe = platform::makePipe();
    ::fcntl(pipe.write.get(), F_SETPIPE_SZ, kPipeBytes);
    // Non-blocking, so that a cancel is seen while the worker takes nothing.
    ::fcntl(pipe.write.get(), F_SETFL, ::fcntl(pipe.write.get(), F_GETFL) | O_NONBLOCK);
    workerEnd_ = std::move(pipe.read);
    ownEnd_ = std::move(pipe.write);
    // A raw image is read by the worker straight from this descriptor of the file (opened here,
    // read-only): no copy through the pipe, which then carries only the extents.
    if (info_.compression == Compression::none) {
        workerFile_ = platform::Descriptor(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 3));
        if (workerFile_.get() < 0) {
            throw ImageError("the image could not be handed over: " + errorText(errno));
        }
    }
}

WriteFeed::~WriteFeed()
{
    if (thread_.joinable()) {
        cancel();
        thread_.join();
    }
}

void WriteFeed::start()
{
    thread_ = std::thread([this] {
        blockBrokenPipe();
        try {
            feed();
        } catch (const Cancelled&) {
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex_);
            failure_ = error.what();
        }
        // Closing our end tells the worker the data has ended, early or not.
        ownEnd_.reset();
        takeBrokenPipe();
    });
}

std::optional<std::string> WriteFeed::finish(bool)
{
    // The worker has ended: whatever it did not take is not needed any more.
    cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    return failure_;
}

void WriteFeed::send(const void* data, std::size_t length)
{
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t n = ::write(ownEnd_.get(), at, length);
        if (n > 0) {
            at += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            // The worker went away (it refused, stopped or failed); it says why itself.
            throw Cancelled{};
        }
        pollfd waits[2] = {{ownEnd_.get(), POLLOUT, 0}, {cancel_.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
            throw ImageError("waiting for the worker failed: " + errorText(errno));
        }
        if (waits[1].revents != 0) {
            throw Cancelled{};
        }
    }
}

void WriteFeed::feed()
{
    const bool inFile = info_.compression == Compression::none;
    if (inFile) {
        stream::Header header{info_.bytes, true};
        send(stream::encode(header).data(), stream::kHeaderBytes);
        std::vector<MappedRange> ranges;
        if (info_.blockMap) {
            ranges = info_.blockMap->ranges;
        } else {
            ranges.push_back({0, info_.bytes, std::nullopt});
        }
        for (const MappedRange& range : ranges) {
            stream::Record record;
            record.offset = range.offset;
            record.length = range.length;
            record.digest = range.sha256;
            send(stream::encode(record).data(), stream::kRecordBytes);
        }
        stream::Record end;
        end.kind = stream::Kind::end;
        send(stream::encode(end).data(), stream::kRecordBytes);
        return;
    }
    // Hash the file as read only when a checksum file names it: its SHA-256 may be of the file
    // (compressed) rather than of the image's data, which the worker hashes anyway.
    std::optional<Sha256> fileHash;
    if (info_.sha256 && !info_.blockMap) {
        fileHash.emplace();
    }
    std::unique_ptr<Decoder> decoder =
        makeDecoder(file_.get(), info_.compression,
                    fileHash ? std::function<void(std::span<const std::uint8_t>)>(
                                   [&](std::span<const std::uint8_t> bytes) {
                                       fileHash->update(bytes.data(), bytes.size());
                                   })
                             : nullptr);
    send(stream::encode(stream::Header{info_.bytes}).data(), stream::kHeaderBytes);

    std::vector<MappedRange> ranges;
    if (info_.blockMap) {
        ranges = info_.blockMap->ranges;
    } else {
        ranges.push_back({0, info_.bytes, std::nullopt});
    }
    std::vector<std::uint8_t> buffer(kChunkBytes);
    std::int64_t position = 0;  // in the image's data
    for (const MappedRange& range : ranges) {
        // Skip what the block map leaves out: seek in a raw file, decode past it otherwise.
        if (info_.compression == Compression::none && range.offset != position) {
            if (::lseek(file_.get(), range.offset, SEEK_SET) != range.offset) {
                throw ImageError("the image could not be read: " + errorText(errno));
            }
            position = range.offset;
        }
        while (position < range.offset) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::int64_t>(range.offset - position, static_cast<std::int64_t>(buffer.size())));
            const std::size_t n = decoder->read(buffer.data(), want);
            if (n == 0) {
                throw ImageError("the image ended before its size");
            }
            position += static_cast<std::int64_t>(n);
        }
        stream::Record record;
        record.offset = range.offset;
        record.length = range.length;
        record.digest = range.sha256;
        send(stream::encode(record).data(), stream::kRecordBytes);
        for (std::int64_t left = range.length; left > 0;) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(buffer.size())));
            const std::size_t n = decoder->read(buffer.data(), want);
            if (n == 0) {
                throw ImageError("the image ended before its size: it changed since it was "
                                 "measured, or it is cut short");
            }
            send(buffer.data(), n);
            left -= static_cast<std::int64_t>(n);
            position += static_cast<std::int64_t>(n);
        }
    }
    if (!info_.blockMap) {
        // The data must end where it was measured to end.
        std::uint8_t extra = 0;
        if (decoder->read(&extra, 1) != 0) {
            throw ImageError("the image holds more than was measured: it changed since it was "
                             "chosen");
        }
    }
    stream::Record end;
    end.kind = stream::Kind::end;
    if (fileHash) {
        end.digest = fileHash->finish();
    }
    send(stream::encode(end).data(), stream::kRecordBytes);
}

// ---- SaveSink ----

SaveSink::SaveSink(std::string target, Compression compression, std::int64_t expectedBytes,
                   bool replace)
    : target_(std::move(target)), compression_(compression), expected_(expectedBytes),
      replace_(replace)
{
    struct stat existing {};
    if (::lstat(target_.c_str(), &existing) == 0) {
        if (!replace_ || !S_ISREG(existing.st_mode)) {
            throw ImageError(target_ + " already exists: choose another name or remove it");
        }
    }
    // A new file of this user's beside the target, never the target itself: a stop or a failure
    // leaves no half image under the name chosen.
    std::filesystem::path path(target_);
    const std::string folder =
        path.parent_path().empty() ? std::string(".") : path.parent_path().string();
    std::string name = folder + "/." + path.filename().string() + ".partial-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        throw ImageError("a file could not be made in " + folder + ": " + errorText(errno));
    }
    file_ = platform::Descriptor(fd);
    partial_ = name;
    // As any new file of this user's (mkostemp makes it 0600).
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    platform::Pipe pipe = platform::makePipe();
    ::fcntl(pipe.read.get(), F_SETPIPE_SZ, kPipeBytes);
    workerEnd_ = std::move(pipe.write);
    ownEnd_ = std::move(pipe.read);
}

SaveSink::~SaveSink()
{
    if (thread_.joinable()) {
        cancel();
        thread_.join();
    }
    if (!partial_.empty()) {
        ::unlink(partial_.c_str());
    }
}

void SaveSink::start()
{
    thread_ = std::thread([this] {
        try {
            receive();
        } catch (const Cancelled&) {
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex_);
            failure_ = error.what();
        }
        // Closing our end tells the worker nothing more is taken (it stops with imageOutput).
        ownEnd_.reset();
    });
}

void SaveSink::receive()
{
    std::unique_ptr<Encoder> encoder;
    if (compression_ != Compression::none) {
        encoder = makeEncoder(file_.get(), compression_);
    }
    std::vector<std::uint8_t> buffer(kChunkBytes);
    std::int64_t offset = 0;
    std::int64_t flushedAt = 0;
    constexpr std::int64_t kWritebackBytes = 64 << 20;
    for (;;) {
        pollfd waits[2] = {{ownEnd_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw ImageError("waiting for the drive's data failed: " + errorText(errno));
        }
        if (waits[1].revents != 0 && waits[0].revents == 0) {
            throw Cancelled{};
        }
        const ssize_t n = ::read(ownEnd_.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw ImageError("the drive's data could not be read: " + errorText(errno));
        }
        if (n == 0) {
            break;
        }
        if (offset + n > expected_) {
            throw ImageError("the worker sent more than the drive holds");
        }
        if (encoder) {
            encoder->write(buffer.data(), static_cast<std::size_t>(n));
        } else {
            // Sparse: runs of zero blocks become holes.
            constexpr std::size_t kBlock = 4096;
            std::size_t at = 0;
            while (at < static_cast<std::size_t>(n)) {
                const std::size_t block = std::min(kBlock, static_cast<std::size_t>(n) - at);
                const auto* words = buffer.data() + at;
                bool zero = words[0] == 0 && std::memcmp(words, words + 1, block - 1) == 0;
                std::size_t run = at;
                while (run < static_cast<std::size_t>(n)) {
                    const std::size_t size = std::min(kBlock, static_cast<std::size_t>(n) - run);
                    const auto* b = buffer.data() + run;
                    const bool z = b[0] == 0 && std::memcmp(b, b + 1, size - 1) == 0;
                    if (z != zero) {
                        break;
                    }
                    run += size;
                }
                if (!zero) {
                    for (std::size_t done = at; done < run;) {
                        const ssize_t w = ::pwrite(file_.get(), buffer.data() + done, run - done,
                                                   offset + static_cast<off_t>(done));
                        if (w < 0 && errno == EINTR) {
                            continue;
                        }
                        if (w <= 0) {
                            throw ImageError("the image file could not be written: " +
                                             errorText(w < 0 ? errno : ENOSPC));
                        }
                        done += static_cast<std::size_t>(w);
                    }
                }
                at = run;
            }
        }
        offset += n;
        received_.store(offset);
        // Start writing out what the file holds so far now and then, so that the flush before it
        // is put in place waits for the last stretch only, not for the whole image at once.
        if (offset - flushedAt >= kWritebackBytes) {
            ::sync_file_range(file_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            flushedAt = offset;
        }
    }
    if (encoder) {
        encoder->finish();
    } else if (::ftruncate(file_.get(), offset) != 0) {
        throw ImageError("the image file could not be written: " + errorText(errno));
    }
}

std::optional<std::string> SaveSink::finish(bool workerSucceeded)
{
    // The worker has closed its end by now (or ended): the rest drains to its end of file.
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    if (!failure_ && workerSucceeded) {
        if (received_.load() != expected_) {
            failure_ = "the drive's data ended after " + std::to_string(received_.load()) +
                       " of " + std::to_string(expected_) + " bytes";
        } else if (::fsync(file_.get()) != 0) {
            failure_ = "the image file could not be written: " + errorText(errno);
        } else if ((replace_ ? ::rename(partial_.c_str(), target_.c_str())
                             : ::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, target_.c_str(),
                                           RENAME_NOREPLACE)) != 0) {
            failure_ = "the image file could not be put in place: " + errorText(errno);
        } else {
            partial_.clear();
        }
    }
    if (!partial_.empty()) {
        ::unlink(partial_.c_str());
        partial_.clear();
    }
    return failure_;
}

}  // namespace tarnwell::image
