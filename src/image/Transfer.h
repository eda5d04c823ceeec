#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/BlockMap.h"
#include "image/Source.h"
#include "model/Records.h"
#include "platform/Spawn.h"

// The caller's side of writing and saving images: the window or the command line opens the file
// as its user, measures and describes it, and moves its data through a pipe that it hands the
// privileged worker (PrivilegedRunner::StopLine carries it). The worker never opens a path the user
// named, and root never creates the user's file. Qt-free.
namespace tarnwell::image {

// An image file as the caller found it.
struct ImageInfo {
    std::string path;
    std::string name;  // the file's own name
    Compression compression = Compression::none;
    std::int64_t fileBytes = 0;
    std::int64_t bytes = 0;  // the image's data, decompressed
    // Which file this is, so that the one written is the one reviewed.
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::optional<BlockMap> blockMap;
    std::string blockMapName;
    std::optional<std::string> sha256;  // from a checksum file beside it
    std::optional<std::string> sha256From;
    std::vector<std::string> contents;  // what it holds (image/Inspect.h)

    // The plan's description of it.
    ImageSpec spec(bool verify) const;
};

// Opens the file (a regular file, as the calling user), finds its compression, measures its
// data (by decompressing it once where the file does not state its size: `counted` hears how far
// that has got), reads a block map and a checksum file beside it, and describes what it holds.
// Throws ImageError.
ImageInfo inspectImage(const std::string& path,
                       const std::function<void(std::int64_t)>& counted = {});

// One transfer's thread and its pipe.
class Transfer {
public:
    virtual ~Transfer();
    // The pipe's end the worker gets; handed over (duplicated) by the stop line, then closed
    // here with closeWorkerEnd().
    int workerEnd() const { return workerEnd_.get(); }
    // A second descriptor the worker gets after the pipe (a raw image's file), or -1.
    int workerFile() const { return workerFile_.get(); }
    void closeWorkerEnd()
    {
        workerEnd_.reset();
        workerFile_.reset();
    }
    // Starts moving data.
    virtual void start() = 0;
    // Waits for the thread; the caller-side failure, if any ("the image could not be read: …").
    // `workerSucceeded`: the worker reported a result without a stop (a save then keeps its file).
    virtual std::optional<std::string> finish(bool workerSucceeded) = 0;

protected:
    Transfer();
    void cancel();
    platform::Descriptor workerEnd_;
    platform::Descriptor workerFile_;
    platform::Descriptor ownEnd_;
    platform::Descriptor cancel_;  // an eventfd: the thread gives up when it is signalled
    std::thread thread_;
    std::mutex mutex_;
    std::optional<std::string> failure_;
};

// Sends an image to the worker: the whole image as one extent, or its block map's ranges.
class WriteFeed final : public Transfer {
public:
    // Opens the file again and refuses it (ImageError) unless it is the one inspected.
    explicit WriteFeed(const ImageInfo& info);
    ~WriteFeed() override;
    void start() override;
    std::optional<std::string> finish(bool workerSucceeded) override;

private:
    void feed();
    void send(const void* data, std::size_t length);

    ImageInfo info_;
    platform::Descriptor file_;
};

// Receives a drive's bytes from the worker and writes the image file: sparse (zero blocks left
// as holes) when uncompressed, else through the chosen compressor. Into a new file beside the
// target, which replaces the target only once the save is complete; otherwise it is removed.
class SaveSink final : public Transfer {
public:
    // Throws ImageError when the file cannot be made (or exists and `replace` is false).
    SaveSink(std::string target, Compression compression, std::int64_t expectedBytes,
             bool replace);
    ~SaveSink() override;
    void start() override;
    std::optional<std::string> finish(bool workerSucceeded) override;
    std::int64_t received() const { return received_.load(); }

private:
    void receive();

    std::string target_;
    std::string partial_;
    Compression compression_;
    std::int64_t expected_;
    bool replace_;
    platform::Descriptor file_;
    std::atomic<std::int64_t> received_{0};
};

}  // namespace tarnwell::image
