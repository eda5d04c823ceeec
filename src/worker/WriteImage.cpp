#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "catalog/DiskCatalog.h"
#include "image/ImageStream.h"
#include "image/Sha256.h"
#include "platform/PassDescriptor.h"
#include "platform/Spawn.h"
#include "worker/BufferRing.h"
#include "worker/DiskWorker.h"
#include "worker/WorkerInternal.h"

// Writing an image over the whole disk. The caller (the window or the command line) opened the
// image as its user and sends its data through a pipe (image/ImageStream.h): extents, each with
// the place on the drive its bytes go. A receiving thread reads and hashes them while the main
// thread writes them with the caches off, proves the disk's identity at every progress message,
// and watches the stop line. Then everything written is read back and hashed again.
namespace tarnwell::DiskWorker {

namespace {

using image::Digest;
using image::Sha256;

struct Piece {
    enum class Kind { data, extentEnd, end, failure };
    Kind kind = Kind::failure;
    std::byte* buffer = nullptr;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    // data: its extent carries a digest to check. extentEnd: the digest the stream gave for the
    // extent's bytes, if any. end: the digest of the file the caller read, when it sent one.
    bool checked = false;
    std::optional<Digest> digest;
    DiskIssue issue = DiskIssue::imageRead;
};

// The extents written, for the read-back.
struct Extent {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::optional<Digest> expected;
};

// Reads the pipe, watching `cancel` (an eventfd the consumer signals when it gives up).
class PipeReader {
public:
    PipeReader(int input, int cancel) : input_(input), cancel_(cancel) {}

    // Exactly `length` bytes; false at end of file, on an error or when cancelled.
    bool read(void* into, std::size_t length)
    {
        auto* at = static_cast<std::uint8_t*>(into);
        while (length > 0) {
            pollfd waits[2] = {{input_, POLLIN, 0}, {cancel_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if (waits[1].revents != 0) {
                return false;
            }
            const ssize_t n = ::read(input_, at, length);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int input_;
    int cancel_;
};

// The producer: checks the stream's framing against the plan and hands over its data in
// chunks. It only reads: the hashing is the consumer's, after each write, so that reading the
// next chunk and hashing the last overlap (with both here, this thread was the slower side).
// Reads exactly `length` bytes of the image file at `offset`; false at its end or on an error.
bool readFile(int file, std::byte* into, std::int64_t length, std::int64_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pread(file, into, static_cast<std::size_t>(length), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        into += n;
        length -= n;
        offset += n;
    }
    return true;
}

void receive(BufferRing<Piece>& ring, PipeReader& pipe, int file, std::int64_t imageBytes,
             std::int64_t sectorBytes)
{
    const auto fail = [&](DiskIssue issue) {
        Piece failure;
        failure.issue = issue;
        ring.put(failure);
    };
    std::int64_t lastEnd = 0;
    for (;;) {
        std::uint8_t bytes[image::stream::kRecordBytes];
        if (!pipe.read(bytes, sizeof bytes)) {
            return fail(DiskIssue::imageRead);
        }
        const auto record = image::stream::decodeRecord(bytes);
        if (!record) {
            return fail(DiskIssue::imageRead);
        }
        if (record->kind == image::stream::Kind::end) {
            Piece end;
            end.kind = Piece::Kind::end;
            end.digest = record->digest;
            ring.put(end);
            return;
        }
        // In order, inside the image, on whole sectors (the image's last bytes excepted).
        const std::int64_t offset = record->offset;
        const std::int64_t length = record->length;
        if (length < 1 || offset < lastEnd || length > imageBytes - offset ||
            offset % sectorBytes != 0 ||
            ((offset + length) % sectorBytes != 0 && offset + length != imageBytes)) {
            return fail(DiskIssue::imageRead);
        }
        lastEnd = offset + length;
        for (std::int64_t done = 0; done < length;) {
            std::byte* buffer = ring.take();
            if (buffer == nullptr) {
                return;
            }
            const std::int64_t part =
                std::min<std::int64_t>(length - done, static_cast<std::int64_t>(ring.bufferBytes()));
            const bool got = file >= 0 ? readFile(file, buffer, part, offset + done)
                                       : pipe.read(buffer, static_cast<std::size_t>(part));
            if (!got) {
                ring.release(buffer);
                return fail(DiskIssue::imageRead);
            }
            Piece data;
            data.checked = record->digest.has_value();
            data.kind = Piece::Kind::data;
            data.buffer = buffer;
            data.offset = offset + done;
            data.length = part;
            if (!ring.put(data)) {
                return;
            }
            done += part;
        }
        Piece end;
        end.kind = Piece::Kind::extentEnd;
        end.offset = offset;
        end.length = length;
        end.digest = record->digest;
        if (!ring.put(end)) {
            return;
        }
    }
}

class ImageWrite {
public:
    ImageWrite(const DiskPlan& plan, platform::WritableRawDevice& device, const ImageSource& source,
               const Emit& emit)
        : plan_(plan), spec_(*plan.image), device_(device), source_(source), emit_(emit),
          sector_(plan.disk.sectorBytes),
          total_(spec_.mappedBytes.value_or(spec_.bytes)),
          hashStream_(spec_.verify || spec_.sha256.has_value())
    {
        void* sector = std::aligned_alloc(kScanBufferAlignment,
                                          static_cast<std::size_t>(std::max<std::int64_t>(
                                              sector_, static_cast<std::int64_t>(kScanBufferAlignment))));
        if (sector == nullptr) {
            raise(DiskIssue::writeIncomplete);
        }
        sectorBuffer_.reset(static_cast<std::byte*>(sector));
    }

    DiskResult run()
    {
        DiskResult result;
        const Digest written = write();
        result.imageBytes = writtenBytes_;
        if (hashStream_) {
            result.imageSha256 = image::hex(written);
        }

        // A checksum file beside the image names either the file as it was read (compressed,
        // say) or the image's data itself.
        if (spec_.sha256) {
            Digest expected{};
            if (!image::parseHex(*spec_.sha256, expected) ||
                (expected != written && expected != fileDigest_.value_or(Digest{}))) {
                raise(DiskIssue::imageChecksum);
            }
            result.checksumMatched = spec_.sha256From.value_or("the checksum file");
        }
        if (device_.flush() != 0) {
            source_.checkIdentity();
            raise(DiskIssue::writeIncomplete);
        }
        source_.checkIdentity();

        std::vector<std::string> notes;
        if (spec_.verify) {
            result.verified = verify(written);
            if (!*result.verified) {
                notes.push_back("Stopped before everything written was read back: the image is "
                                "written but not verified.");
            }
        }
        // The new volumes appear once the system has read the new map; nothing is mounted.
        result.mapReread = device_.rereadPartitionMap() == 0;
        if (!*result.mapReread) {
            notes.push_back("The system did not read the new partition map: unplug the drive and "
                            "plug it in again to see its volumes.");
        }
        source_.checkIdentity();
        if (!notes.empty()) {
            result.notes = std::move(notes);
        }
        return result;
    }

private:
    bool stopRequested() const { return source_.stopRequested && source_.stopRequested(); }

    // Writes `length` bytes at `offset` (a whole number of sectors, or the image's last bytes,
    // whose sector keeps the drive's bytes past the image).
    // Writes a chunk, the image's last partial sector read, completed and written whole: false
    // when the device took less. Only device calls, so that it can run beside the hashing.
    bool transfer(const std::byte* buffer, std::int64_t offset, std::int64_t length)
    {
        const std::int64_t whole = length / sector_ * sector_;
        if (whole > 0 && device_.writeAt(buffer, static_cast<std::size_t>(whole), offset) != whole) {
            return false;
        }
        if (whole < length) {
            if (device_.readAt(sectorBuffer_.get(), static_cast<std::size_t>(sector_),
                               offset + whole) != sector_) {
                return false;
            }
            std::memcpy(sectorBuffer_.get(), buffer + whole, static_cast<std::size_t>(length - whole));
            if (device_.writeAt(sectorBuffer_.get(), static_cast<std::size_t>(sector_),
                                offset + whole) != sector_) {
                return false;
            }
        }
        return true;
    }

    // A vanished or replaced disk is the real cause of a failed transfer, and is said first.
    [[noreturn]] void failed(DiskIssue issue)
    {
        source_.checkIdentity();
        raise(issue);
    }

    Digest write()
    {
        BufferRing<Piece> ring(kImageBuffers, kImageChunkBytes, kScanBufferAlignment);
        platform::Descriptor cancel(::eventfd(0, EFD_CLOEXEC));
        if (cancel.get() < 0) {
            raise(DiskIssue::writeIncomplete);
        }
        Sha256 stream;
        Sha256 extentHash;  // an extent on its own, only to check a digest the stream gave for it
        PipeReader pipe(source_.input, cancel.get());
        ring.start([&](BufferRing<Piece>& r) {
            try {
                receive(r, pipe, source_.file, spec_.bytes, sector_);
            } catch (...) {
                Piece failure;
                failure.issue = DiskIssue::imageRead;
                r.put(failure);
            }
        });
        // However this ends, the receiver is told and waited for before the buffers go.
        struct Stop {
            BufferRing<Piece>& ring;
            int cancel;
            ~Stop()
            {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t n = ::write(cancel, &one, sizeof one);
                ring.stop();
            }
        } stop{ring, cancel.get()};

        startStage(DiskStage::writingImage);
        for (;;) {
            Piece piece = ring.next();
            if (piece.kind == Piece::Kind::failure) {
                // The caller closes its end when asked to stop: that is the stop, not a fault of
                // the image.
                if (stopRequested()) {
                    raise(DiskIssue::writeStopped);
                }
                failed(piece.issue);
            }
            if (piece.kind == Piece::Kind::end) {
                fileDigest_ = piece.digest;
                break;
            }
            if (piece.kind == Piece::Kind::extentEnd) {
                if (piece.digest && extentHash.finish() != *piece.digest) {
                    raise(DiskIssue::imageChecksum);
                }
                extents_.push_back({piece.offset, piece.length, piece.digest});
                continue;
            }
            if (stopRequested()) {
                raise(DiskIssue::writeStopped);
            }
            // The device takes the chunk while this thread hashes it: both only read the buffer,
            // and a direct write leaves the processor idle for as long as the hashing takes.
            std::future<bool> writing = std::async(std::launch::async, [&] {
                return transfer(piece.buffer, piece.offset, piece.length);
            });
            if (hashStream_) {
                stream.update(piece.buffer, static_cast<std::size_t>(piece.length));
            }
            if (piece.checked) {
                extentHash.update(piece.buffer, static_cast<std::size_t>(piece.length));
            }
            if (!writing.get()) {
                failed(DiskIssue::writeIncomplete);
            }
            ring.release(piece.buffer);
            writtenBytes_ += piece.length;
            if (writtenBytes_ > total_) {
                raise(DiskIssue::imageRead);  // more than the caller measured
            }
            report(DiskStage::writingImage, writtenBytes_);
        }
        if (writtenBytes_ != total_) {
            raise(DiskIssue::imageRead);
        }
        report(DiskStage::writingImage, writtenBytes_, true);
        return stream.finish();
    }

    // Reads every extent back and hashes it: true when it all matched, false when a stop cut the
    // reading short. Anything that does not match fails.
    bool verify(const Digest& written)
    {
        BufferRing<Piece> ring(kImageBuffers, kImageChunkBytes, kScanBufferAlignment);
        ring.start([&](BufferRing<Piece>& r) {
            for (std::size_t index = 0; index < extents_.size(); ++index) {
                const Extent& extent = extents_[index];
                for (std::int64_t done = 0; done < extent.length;) {
                    std::byte* buffer = r.take();
                    if (buffer == nullptr) {
                        return;
                    }
                    const std::int64_t part = std::min<std::int64_t>(
                        extent.length - done, static_cast<std::int64_t>(r.bufferBytes()));
                    // Whole sectors are read; only the image's bytes count.
                    const std::int64_t request = (part + sector_ - 1) / sector_ * sector_;
                    const ssize_t n = device_.readAt(buffer, static_cast<std::size_t>(request),
                                                     extent.offset + done);
                    Piece piece;
                    if (n != request) {
                        r.release(buffer);
                        piece.issue = DiskIssue::imageVerification;
                        r.put(piece);
                        return;
                    }
                    piece.kind = Piece::Kind::data;
                    piece.buffer = buffer;
                    piece.offset = static_cast<std::int64_t>(index);
                    piece.length = part;
                    if (!r.put(piece)) {
                        return;
                    }
                    done += part;
                }
            }
            Piece end;
            end.kind = Piece::Kind::end;
            r.put(end);
        });

        startStage(DiskStage::verifyingImage);
        Sha256 stream;
        Sha256 extentHash;
        std::int64_t read = 0;
        std::int64_t extentRead = 0;
        for (;;) {
            if (stopRequested()) {
                ring.stop();
                return false;
            }
            Piece piece = ring.next();
            if (piece.kind == Piece::Kind::failure) {
                failed(piece.issue);
            }
            if (piece.kind == Piece::Kind::end) {
                break;
            }
            const Extent& extent = extents_[static_cast<std::size_t>(piece.offset)];
            stream.update(piece.buffer, static_cast<std::size_t>(piece.length));
            if (extent.expected) {
                extentHash.update(piece.buffer, static_cast<std::size_t>(piece.length));
            }
            ring.release(piece.buffer);
            read += piece.length;
            extentRead += piece.length;
            if (extentRead == extent.length) {
                if (extent.expected && extentHash.finish() != *extent.expected) {
                    failed(DiskIssue::imageVerification);
                }
                extentRead = 0;
            }
            report(DiskStage::verifyingImage, read);
        }
        ring.stop();
        if (stream.finish() != written) {
            failed(DiskIssue::imageVerification);
        }
        report(DiskStage::verifyingImage, read, true);
        return true;
    }

    void startStage(DiskStage stage)
    {
        start_ = lastReport_ = source_.uptime();
        lastBytes_ = 0;
        OperationEvent first;
        first.stage = stage;
        first.progress = 0.0;
        emit_(first);
    }

    void report(DiskStage stage, std::int64_t bytes, bool last = false)
    {
        const double now = source_.uptime();
        if (!last && now - lastReport_ < kScanReportInterval) {
            return;
        }
        source_.checkIdentity();
        OperationEvent event;
        event.stage = stage;
        const double fraction =
            total_ > 0 ? static_cast<double>(bytes) / static_cast<double>(total_) : 1.0;
        event.progress = std::clamp(fraction, 0.0, 1.0);
        const double elapsed = now - start_;
        if (fraction > 0 && elapsed >= kScanEstimateDelay) {
            event.etaSeconds = (1 / fraction - 1) * elapsed;
        }
        if (now > lastReport_) {
            event.bytesPerSecond = static_cast<double>(bytes - lastBytes_) / (now - lastReport_);
        }
        emit_(event);
        lastReport_ = now;
        lastBytes_ = bytes;
    }

    struct FreeBytes {
        void operator()(std::byte* buffer) const { std::free(buffer); }
    };

    const DiskPlan& plan_;
    const ImageSpec& spec_;
    platform::WritableRawDevice& device_;
    const ImageSource& source_;
    const Emit& emit_;
    const std::int64_t sector_;
    const std::int64_t total_;
    // The written stream's SHA-256 is what the read-back and a checksum file are compared with.
    // Without either nobody would check it, and on a fast drive one processor hashing is slower
    // than the device writing, so a write without verification leaves it out.
    const bool hashStream_;
    std::unique_ptr<std::byte, FreeBytes> sectorBuffer_;
    std::vector<Extent> extents_;
    std::int64_t writtenBytes_ = 0;
    std::optional<Digest> fileDigest_;
    double start_ = 0;
    double lastReport_ = 0;
    std::int64_t lastBytes_ = 0;
};


// The stream's header, waited for a minute at most: a caller that sends nothing must not keep
// the drives' lock.
std::optional<image::stream::Header> readHeader(int input)
{
    std::uint8_t bytes[image::stream::kHeaderBytes];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        pollfd wait{input, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 60'000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        const ssize_t n = ::read(input, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    return image::stream::decodeHeader(bytes);
}

// A raw image's own file, sent after its pipe: a regular file opened read-only, of the size
// measured.
int receiveImageFile(std::int64_t imageBytes)
{
    const int fd = platform::receiveDescriptor(STDIN_FILENO);
    if (fd < 0) {
        raise(DiskIssue::imageRead);
    }
    platform::Descriptor held(fd);
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        (flags & O_ACCMODE) != O_RDONLY || info.st_size != imageBytes) {
        raise(DiskIssue::imageRead);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return ::fcntl(held.get(), F_DUPFD_CLOEXEC, 3);
}

}  // namespace

int receiveImagePipe(bool reading)
{
    const DiskIssue failure = reading ? DiskIssue::imageRead : DiskIssue::imageOutput;
    const int fd = platform::receiveDescriptor(STDIN_FILENO);
    if (fd < 0) {
        raise(failure);
    }
    platform::Descriptor held(fd);
    // Only a pipe, and only the end this direction uses: the caller's file itself (or anything
    // else it could open) is never read or written here.
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || flags < 0 ||
        (flags & O_ACCMODE) != (reading ? O_RDONLY : O_WRONLY)) {
        raise(failure);
    }
    return ::fcntl(held.get(), F_DUPFD_CLOEXEC, 3);  // `held` closes the received one
}

DiskResult writeImageFrom(const DiskPlan& plan, const ImageSource& source, const Emit& emit)
{
    if (!plan.image || plan.disk.sectorBytes < 1 ||
        static_cast<std::int64_t>(kImageChunkBytes) % plan.disk.sectorBytes != 0) {
        raise(DiskIssue::invalidDevice);
    }
    source.checkIdentity();
    platform::WritableOpen opened = source.open();
    if (!opened.device) {
        source.checkIdentity();
        raise(opened.error == EROFS || opened.error == EACCES ? DiskIssue::writeProtected
              : opened.error == EBUSY                       ? DiskIssue::unmount
                                                            : DiskIssue::writeIncomplete);
    }
    const std::unique_ptr<platform::WritableRawDevice> device = std::move(opened.device);
    if (!device->isRawDevice()) {
        raise(DiskIssue::writeIncomplete);
    }
    source.checkIdentity();
    DiskResult result = ImageWrite(plan, *device, source, emit).run();
    source.checkIdentity();
    return result;
}

DiskResult writeImage(const DiskPlan& plan, const Drive& drive, const Emit& emit)
{
    // The pipe first: until it is taken off the stop line, the line reads as stopped.
    const platform::Descriptor input(receiveImagePipe(true));
    const std::optional<image::stream::Header> header = readHeader(input.get());
    if (!header || !plan.image || header->imageBytes != plan.image->bytes) {
        raise(DiskIssue::imageRead);
    }
    const platform::Descriptor file(header->dataInFile ? receiveImageFile(header->imageBytes) : -1);
    const platform::Platform& system = platform::current();
    bool anyMounted = false;
    for (const Volume& volume : drive.volumes) {
        anyMounted = anyMounted || volume.mountPoint.has_value();
    }
    if (anyMounted) {
        emitStage(emit, DiskStage::unmounting);
        diskutil({"unmountDisk", plan.disk.bsd}, plan.disk, std::nullopt, DiskIssue::unmount);
    }
    plan.validate(DiskCatalog::drive(plan.disk));

    const ImageSource source{
        [&] { return system.openRawForImage("/dev/r" + plan.disk.bsd); },
        [&] { return system.uptime(); },
        [&] { DiskCatalog::assertIdentity(plan.disk, std::nullopt); },
        standardInputStop(),
        input.get(),
        header->imageBytes,
        file.get(),
    };
    return writeImageFrom(plan, source, emit);
}

}  // namespace tarnwell::DiskWorker
