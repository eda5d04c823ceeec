/*
 * Compresses a stream of bytes onto a file descriptor as zstd, xz or gzip. The three encoders
 * share one shape: write passes input to step until it is consumed, and step runs the codec once
 * into `out_` and writes out what it produced. The codecs hold data back between calls, so finish
 * must follow the last write or the compressed stream lacks its end. The descriptor stays the
 * caller's: the destructors free codec state and do not close it.
 */
#include "image/Encoder.h"

#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tarnwell::image {

namespace {

constexpr std::size_t kOutputBytes = 1 << 20;

// Carries on after partial writes and after a signal interrupts one. A write that returns 0 sets
// no errno, so it is reported as a full disk and not retried forever.
void writeAll(int fd, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw ImageError(std::string("the image file could not be written: ") +
                             std::strerror(n < 0 ? errno : ENOSPC));
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
unsigned threads()
{
    return std::max(1u, std::thread::hardware_concurrency());
}

class ZstdEncoder final : public Encoder {
public:
    explicit ZstdEncoder(int fd) : fd_(fd), context_(ZSTD_createCCtx()), out_(kOutputBytes)
    {
        if (context_ == nullptr) {
            throw ImageError("the zstd encoder could not start");
        }
        ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 3);
        // Adds a checksum of the uncompressed content to the frame, so that damage can be noticed
        // when it is unpacked.
        ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
        // Several workers where the library was built with them; one otherwise.
        ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, static_cast<int>(threads()));
    }
    ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }

    void write(const void* data, std::size_t length) override
    {
        ZSTD_inBuffer in{data, length, 0};
        // One call may take only part of the input, for example when the output buffer fills, so
        // it repeats until `pos` reaches the end.
        while (in.pos < in.size) {
            step(in, ZSTD_e_continue);
        }
    }

    void finish() override
    {
        ZSTD_inBuffer in{nullptr, 0, 0};
        // In end mode the result is the number of bytes still to be flushed, so 0 means the frame
        // is complete.
        while (step(in, ZSTD_e_end) != 0) {
        }
    }

private:
    std::size_t step(ZSTD_inBuffer& in, ZSTD_EndDirective mode)
    {
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        const std::size_t left = ZSTD_compressStream2(context_, &out, &in, mode);
        if (ZSTD_isError(left)) {
            throw ImageError("zstd compression failed");
        }
        writeAll(fd_, out_.data(), out.pos);
        return left;
    }

    int fd_;
    ZSTD_CCtx* context_;
    std::vector<std::uint8_t> out_;
};

class XzEncoder final : public Encoder {
public:
    explicit XzEncoder(int fd) : fd_(fd), out_(kOutputBytes)
    {
        // Starts zeroed because liblzma gives zero fields a meaning: no filter chain means the
        // preset is used, a block size of 0 lets the library choose, and a timeout of 0 means
        // none.
        lzma_mt options{};
        options.threads = threads();
        options.preset = 3;
        options.check = LZMA_CHECK_CRC64;
        if (lzma_stream_encoder_mt(&stream_, &options) != LZMA_OK) {
            throw ImageError("the xz encoder could not start");
        }
    }
    ~XzEncoder() override { lzma_end(&stream_); }

    void write(const void* data, std::size_t length) override
    {
        // The stream borrows the caller's memory. The loop runs until `avail_in` is 0, so no input
        // is left pending there when write returns.
        stream_.next_in = static_cast<const std::uint8_t*>(data);
        stream_.avail_in = length;
        while (stream_.avail_in > 0) {
            step(LZMA_RUN);
        }
    }

    void finish() override
    {
        // The same action has to be repeated until the library reports the end, since the
        // remaining output can be larger than one buffer.
        while (step(LZMA_FINISH) != LZMA_STREAM_END) {
        }
    }

private:
    lzma_ret step(lzma_action action)
    {
        stream_.next_out = out_.data();
        stream_.avail_out = out_.size();
        const lzma_ret status = lzma_code(&stream_, action);
        // LZMA_STREAM_END is a success that finish waits for; other results besides LZMA_OK throw.
        if (status != LZMA_OK && status != LZMA_STREAM_END) {
            throw ImageError("xz compression failed");
        }
        writeAll(fd_, out_.data(), out_.size() - stream_.avail_out);
        return status;
    }

    int fd_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> out_;
};

class GzipEncoder final : public Encoder {
public:
    explicit GzipEncoder(int fd) : fd_(fd), out_(kOutputBytes)
    {
        // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its
        // own zlib wrapper.
        if (deflateInit2(&stream_, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw ImageError("the gzip encoder could not start");
        }
    }
    ~GzipEncoder() override { deflateEnd(&stream_); }

    void write(const void* data, std::size_t length) override
    {
        // zlib declares its input pointer without const, though deflate only reads through it.
        stream_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        stream_.avail_in = static_cast<uInt>(length);
        while (stream_.avail_in > 0) {
            step(Z_NO_FLUSH);
        }
    }

    void finish() override
    {
        while (step(Z_FINISH) != Z_STREAM_END) {
        }
    }

private:
    int step(int flush)
    {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<uInt>(out_.size());
        const int status = deflate(&stream_, flush);
        // Only a broken stream state is fatal. Z_BUF_ERROR just means that no progress was
        // possible in this call, so it is passed back.
        if (status == Z_STREAM_ERROR) {
            throw ImageError("gzip compression failed");
        }
        writeAll(fd_, out_.data(), out_.size() - stream_.avail_out);
        return status;
    }

    int fd_;
    // Zeroed so that the null allocator fields make deflateInit2 use zlib's own allocation
    // functions.
    z_stream stream_{};
    std::vector<std::uint8_t> out_;
};

}  // namespace

// There is no encoder for Compression::none: it reaches the default case and throws, so a caller
// saving uncompressed must not come here.
std::unique_ptr<Encoder> makeEncoder(int fd, Compression compression)
{
    switch (compression) {
        case Compression::zstd:
            return std::make_unique<ZstdEncoder>(fd);
        case Compression::xz:
            return std::make_unique<XzEncoder>(fd);
        case Compression::gzip:
            return std::make_unique<GzipEncoder>(fd);
        default:
            break;
    }
    throw ImageError("saving does not compress with " + std::string(compressionName(compression)));
}

// Matches the exact option words, "zst" and "gz" rather than the enumerator names. An unknown word
// gives nullopt, which keeps it apart from a chosen "none".
std::optional<Compression> compressionFromOption(std::string_view text)
{
    if (text == "none") {
        return Compression::none;
    }
    if (text == "zst") {
        return Compression::zstd;
    }
    if (text == "xz") {
        return Compression::xz;
    }
    if (text == "gz") {
        return Compression::gzip;
    }
    return std::nullopt;
}

// Goes by the name's ending alone and is case-sensitive: "disk.img.xz" gives xz, while
// "disk.img.XZ" gives none, as does a name without a known suffix.
Compression compressionForName(std::string_view name)
{
    if (name.ends_with(".zst")) {
        return Compression::zstd;
    }
    if (name.ends_with(".xz")) {
        return Compression::xz;
    }
    if (name.ends_with(".gz")) {
        return Compression::gzip;
    }
    return Compression::none;
}

}  // namespace tarnwell::image
