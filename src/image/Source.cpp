/*
 * Turns an open image file into a plain run of the image's bytes, whichever supported format it is
 * packed in. compressionOf picks the format from the first bytes, makeDecoder builds the matching
 * decoder, and its read hands out the data call by call, keeping its place in between. The
 * compressed formats pull their input through FileInput, which reads the file in pieces and shows
 * each to onFile; raw data goes straight into the caller's buffer. Input that stops inside a
 * compressed stream raises ImageError. statedSize works apart from the decoders and leaves the
 * descriptor's file position alone.
 */
#include "image/Source.h"

#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace tarnwell::image {

namespace {

constexpr std::size_t kInputBytes = 1 << 20;

// Reads the compressed file in large pieces, handing each to the hash of the file when asked.
class FileInput {
public:
    FileInput(int fd, std::function<void(std::span<const std::uint8_t>)> onFile)
        : fd_(fd), onFile_(std::move(onFile)), buffer_(kInputBytes)
    {
    }

    // The unread part of the last piece; refilled when empty. Empty at the file's end.
    std::span<const std::uint8_t> available()
    {
        // Refills only once the whole piece is consumed, since a refill overwrites the buffer that
        // earlier spans point into. With 1,000 of 1,048,576 bytes consumed, the next call returns
        // the other 1,047,576 without reading. Once ended_ is set, the file is not read again.
        if (start_ == end_ && !ended_) {
            ssize_t n = 0;
            do {
                n = ::read(fd_, buffer_.data(), buffer_.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                throw ImageError(std::string("the image could not be read: ") +
                                 std::strerror(errno));
            }
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
            ended_ = n == 0;
            // Runs once for each piece as it is read, before any of it is decoded, so a hash sees
            // the file's bytes in order even if the decoder takes them in several steps.
            if (onFile_ && n > 0) {
                onFile_({buffer_.data(), end_});
            }
        }
        return {buffer_.data() + start_, end_ - start_};
    }

    // Nothing is checked here: n must not exceed the size of the span that available() last
    // returned.
    void consume(std::size_t n) { start_ += n; }
    // True only after a read has returned 0; using up the last piece is not enough, as the file
    // may go on.
    bool ended() const { return ended_ && start_ == end_; }

private:
    int fd_;
    std::function<void(std::span<const std::uint8_t>)> onFile_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

[[noreturn]] void damaged(std::string_view format)
{
    throw ImageError("the image is not valid " + std::string(format) +
                     " data: it is damaged or cut short");
}

class RawDecoder final : public Decoder {
public:
    RawDecoder(int fd, std::function<void(std::span<const std::uint8_t>)> onFile)
        : fd_(fd), onFile_(std::move(onFile))
    {
    }

    std::size_t read(void* into, std::size_t length) override
    {
        std::size_t done = 0;
        auto* at = static_cast<std::uint8_t*>(into);
        // One read may return less than asked, so this goes on until the buffer is full or the
        // file ends; a short count from this method therefore means the end.
        while (done < length) {
            const ssize_t n = ::read(fd_, at + done, length - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw ImageError(std::string("the image could not be read: ") +
                                 std::strerror(errno));
            }
            if (n == 0) {
                break;
            }
            if (onFile_) {
                onFile_({at + done, static_cast<std::size_t>(n)});
            }
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

private:
    int fd_;
    std::function<void(std::span<const std::uint8_t>)> onFile_;
};

class XzDecoder final : public Decoder {
public:
    XzDecoder(int fd, std::function<void(std::span<const std::uint8_t>)> onFile)
        : input_(fd, std::move(onFile))
    {
        // Several threads where the file was compressed in several blocks (xz -T); a file of one
        // block is decoded by one thread all the same.
        lzma_mt options{};
        // hardware_concurrency may return 0 when it cannot tell, and liblzma refuses a thread
        // count of 0.
        options.threads = std::max(1u, std::thread::hardware_concurrency());
        // A soft limit of 1 GiB: to stay under it the decoder uses fewer threads instead of
        // failing. memlimit_stop is the limit that would make it fail, and is in effect switched
        // off.
        options.memlimit_threading = 1ULL << 30;
        options.memlimit_stop = UINT64_MAX;
        // Lets several xz streams in one file decode as one. With this flag liblzma reports
        // LZMA_STREAM_END only after it has been given LZMA_FINISH, which read passes once the
        // input is empty.
        options.flags = LZMA_CONCATENATED;
        if (lzma_stream_decoder_mt(&stream_, &options) != LZMA_OK) {
            throw ImageError("the xz decoder could not start");
        }
    }
    ~XzDecoder() override { lzma_end(&stream_); }

    std::size_t read(void* into, std::size_t length) override
    {
        stream_.next_out = static_cast<std::uint8_t*>(into);
        stream_.avail_out = length;
        while (stream_.avail_out > 0 && !done_) {
            const auto in = input_.available();
            stream_.next_in = in.data();
            stream_.avail_in = in.size();
            const lzma_ret status = lzma_code(&stream_, in.empty() ? LZMA_FINISH : LZMA_RUN);
            // liblzma lowers avail_in by what it took: of 1,000 bytes offered with 200 left, 800
            // are consumed and the 200 are offered again next time.
            input_.consume(in.size() - stream_.avail_in);
            if (status == LZMA_STREAM_END) {
                // Remembered across calls, so that later reads return 0 without calling the
                // finished decoder again.
                done_ = true;
            } else if (status != LZMA_OK) {
                damaged("xz");
            } else if (in.empty() && stream_.avail_out > 0 && input_.ended()) {
                damaged("xz");
            }
        }
        return length - stream_.avail_out;
    }

private:
    FileInput input_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool done_ = false;
};

class GzipDecoder final : public Decoder {
public:
    GzipDecoder(int fd, std::function<void(std::span<const std::uint8_t>)> onFile)
        : input_(fd, std::move(onFile))
    {
        // MAX_WBITS is 15, the largest window; adding 16 makes zlib expect a gzip header and
        // trailer and check the trailer's CRC.
        if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) {
            throw ImageError("the gzip decoder could not start");
        }
    }
    ~GzipDecoder() override { inflateEnd(&stream_); }

    std::size_t read(void* into, std::size_t length) override
    {
        auto* out = static_cast<Bytef*>(into);
        std::size_t done = 0;
        while (done < length) {
            auto in = input_.available();
            if (in.empty()) {
                // The file may end only after a complete member. The flag starts false, so an
                // empty file counts as damaged too.
                if (!betweenMembers_) {
                    damaged("gzip");
                }
                break;
            }
            // The reset waits until more input is really there; done right at the member's end, it
            // would clear the flag and make a normal end of file look like a cut.
            if (betweenMembers_) {
                inflateReset(&stream_);  // another member follows (gzip files may be concatenated)
                betweenMembers_ = false;
            }
            // zlib counts in 32 bits, so a longer request is met in passes of at most 1 GiB: 2.5
            // GiB takes at least three.
            const std::size_t want = std::min<std::size_t>(length - done, 1u << 30);
            stream_.next_in = const_cast<Bytef*>(in.data());
            stream_.avail_in = static_cast<uInt>(in.size());
            stream_.next_out = out + done;
            stream_.avail_out = static_cast<uInt>(want);
            const int status = inflate(&stream_, Z_NO_FLUSH);
            input_.consume(in.size() - stream_.avail_in);
            done += want - stream_.avail_out;
            if (status == Z_STREAM_END) {
                betweenMembers_ = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                damaged("gzip");
            }
        }
        return done;
    }

private:
    FileInput input_;
    z_stream stream_{};
    bool betweenMembers_ = false;
};

class ZstdDecoder final : public Decoder {
public:
    ZstdDecoder(int fd, std::function<void(std::span<const std::uint8_t>)> onFile)
        : input_(fd, std::move(onFile)), stream_(ZSTD_createDStream())
    {
        if (stream_ == nullptr || ZSTD_isError(ZSTD_initDStream(stream_))) {
            throw ImageError("the zstd decoder could not start");
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

    std::size_t read(void* into, std::size_t length) override
    {
        ZSTD_outBuffer out{into, length, 0};
        while (out.pos < out.size) {
            const auto in = input_.available();
            if (in.empty()) {
                if (!frameDone_) {
                    damaged("zstd");
                }
                break;
            }
            ZSTD_inBuffer buffer{in.data(), in.size(), 0};
            // Returns 0 when a frame is fully decoded and flushed, an error code, or else a hint
            // at how much input to give next. Only the 0 matters here; the hint's size is not
            // used.
            const std::size_t hint = ZSTD_decompressStream(stream_, &out, &buffer);
            input_.consume(buffer.pos);
            if (ZSTD_isError(hint)) {
                damaged("zstd");
            }
            // Says whether the file may end here. A further frame needs no reset: the next call
            // with more input starts it and makes this false again.
            frameDone_ = hint == 0;
        }
        return out.pos;
    }

private:
    FileInput input_;
    ZSTD_DStream* stream_;
    bool frameDone_ = true;
};

class Bzip2Decoder final : public Decoder {
public:
    Bzip2Decoder(int fd, std::function<void(std::span<const std::uint8_t>)> onFile)
        : input_(fd, std::move(onFile))
    {
        // The zeros ask for no diagnostic output and for the faster algorithm, which uses more
        // memory than the small one.
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
            throw ImageError("the bzip2 decoder could not start");
        }
    }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

    std::size_t read(void* into, std::size_t length) override
    {
        auto* out = static_cast<char*>(into);
        std::size_t done = 0;
        while (done < length) {
            auto in = input_.available();
            if (in.empty()) {
                if (!betweenStreams_) {
                    damaged("bzip2");
                }
                break;
            }
            // libbz2 has no reset, so a following stream needs the old state freed and a new one
            // made. As with gzip, this waits for more input, so that a file ending after a
            // complete stream ends normally.
            if (betweenStreams_) {
                BZ2_bzDecompressEnd(&stream_);
                // Cleared before the init, which reads the allocator fields: null ones select the
                // library's own malloc and free.
                stream_ = bz_stream{};
                if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
                    throw ImageError("the bzip2 decoder could not start");
                }
                betweenStreams_ = false;
            }
            const std::size_t want = std::min<std::size_t>(length - done, 1u << 30);
            stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
            stream_.avail_in = static_cast<unsigned>(in.size());
            stream_.next_out = out + done;
            stream_.avail_out = static_cast<unsigned>(want);
            const int status = BZ2_bzDecompress(&stream_);
            input_.consume(in.size() - stream_.avail_in);
            done += want - stream_.avail_out;
            if (status == BZ_STREAM_END) {
                betweenStreams_ = true;
            } else if (status != BZ_OK) {
                damaged("bzip2");
            }
        }
        return done;
    }

private:
    FileInput input_;
    bz_stream stream_{};
    bool betweenStreams_ = false;
};

}  // namespace

std::string_view compressionName(Compression compression)
{
    switch (compression) {
        case Compression::none:
            return "raw";
        case Compression::xz:
            return "xz";
        case Compression::gzip:
            return "gzip";
        case Compression::zstd:
            return "zstd";
        case Compression::bzip2:
            return "bzip2";
    }
    // Reached only by a value outside the enumerators, as each of those returns above.
    return "raw";
}

Compression compressionOf(std::span<const std::uint8_t> head)
{
    const auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        // The size is compared first, so a head shorter than the magic simply does not match and
        // is never read past its end.
        return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
    };
    if (starts({0xFD, '7', 'z', 'X', 'Z', 0x00})) {
        return Compression::xz;
    }
    if (starts({0x1F, 0x8B})) {
        return Compression::gzip;
    }
    if (starts({0x28, 0xB5, 0x2F, 0xFD})) {
        return Compression::zstd;
    }
    // The fourth byte is the block size digit: "BZh9" is bzip2, while "BZh0" falls through to
    // none.
    if (starts({'B', 'Z', 'h'}) && head.size() > 3 && head[3] >= '1' && head[3] <= '9') {
        return Compression::bzip2;
    }
    // Whatever matches no magic, an empty head included, is taken as raw data.
    return Compression::none;
}

std::unique_ptr<Decoder> makeDecoder(int fd, Compression compression,
                                     std::function<void(std::span<const std::uint8_t>)> onFile)
{
    switch (compression) {
        case Compression::xz:
            return std::make_unique<XzDecoder>(fd, std::move(onFile));
        case Compression::gzip:
            return std::make_unique<GzipDecoder>(fd, std::move(onFile));
        case Compression::zstd:
            return std::make_unique<ZstdDecoder>(fd, std::move(onFile));
        case Compression::bzip2:
            return std::make_unique<Bzip2Decoder>(fd, std::move(onFile));
        case Compression::none:
            break;
    }
    // Raw is the fallback, so the function never returns null. The decoders do not close fd, which
    // must stay open as long as they are used.
    return std::make_unique<RawDecoder>(fd, std::move(onFile));
}

std::optional<std::int64_t> statedSize(int fd, Compression compression)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    if (compression == Compression::none) {
        return static_cast<std::int64_t>(info.st_size);
    }
    if (compression != Compression::xz) {
        return std::nullopt;
    }
    // The index at the end of every xz stream gives its uncompressed size; the file-info decoder
    // reads the indexes of all streams, seeking where it asks to.
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    // The decoder needs the file's size because it starts from the end, where the indexes are, and
    // works back through the streams.
    if (lzma_file_info_decoder(&stream, &index, UINT64_MAX,
                               static_cast<std::uint64_t>(info.st_size)) != LZMA_OK) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(1 << 16);
    std::optional<std::int64_t> size;
    off_t position = 0;
    for (;;) {
        // pread takes its own offset, so a decoder that is part way through the same descriptor
        // can carry on afterwards; inspectImage relies on this.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), position);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        stream.next_in = buffer.data();
        stream.avail_in = static_cast<std::size_t>(n);
        const lzma_ret status = lzma_code(&stream, LZMA_RUN);
        // Moves on only by what was used: with 65,536 bytes read and 65,000 left over, the next
        // read starts 536 further on.
        position += n - static_cast<off_t>(stream.avail_in);
        if (status == LZMA_SEEK_NEEDED) {
            // Replaces the position just worked out. The bytes left in the buffer belong to the
            // old place and are dropped by the next read.
            position = static_cast<off_t>(stream.seek_pos);
            continue;
        }
        if (status == LZMA_STREAM_END) {
            // The index covers all the file's streams, so this is their total. From here on the
            // index belongs to this function, and lzma_end would not free it.
            size = static_cast<std::int64_t>(lzma_index_uncompressed_size(index));
            lzma_index_end(index, nullptr);
            break;
        }
        // Stopping at n == 0 keeps a file that ends sooner than expected from looping for ever;
        // the size then stays absent.
        if (status != LZMA_OK || n == 0) {
            break;
        }
    }
    lzma_end(&stream);
    return size;
}

}  // namespace tarnwell::image
