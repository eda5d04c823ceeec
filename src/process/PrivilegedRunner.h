#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/Models.h"
#include "platform/Spawn.h"

// The window side of the hand-over to the privileged worker: encodes a plan, launches the
// program's own executable through the platform's privileged launcher with the first argument of
// the plan's role ("--disk-reader" for a scan or SMART reading, "--disk-eject", "--disk-worker"
// for the rest: model/WorkerRole.h) and the Base64 plan, cuts its output into lines and delivers
// one OperationEvent per decodable line. Qt-free; the coordinator moves the events onto its main
// thread.
namespace tarnwell::PrivilegedRunner {

// Where a launch delivers what the worker says: each event in order, then exactly one end,
// normal or with an error. Called on the producing thread; none of them may block for long.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void yield(OperationEvent event) = 0;
    virtual void finish() = 0;
    virtual void fail(std::exception_ptr error) = 0;
};

// An ordered, unbounded one-producer one-consumer channel. The producer never waits.
class EventStream : public EventSink {
public:
    struct End {};  // normal end
    using Item = std::variant<OperationEvent, End, std::exception_ptr>;

    // Producer side.
    void yield(OperationEvent event) override;
    void finish() override;
    void fail(std::exception_ptr error) override;

    // Consumer side: blocks until the next item. After End or an error, returns the same final
    // item again.
    Item next();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<OperationEvent> events_;
    std::optional<Item> final_;
};

// Cuts a byte stream into lines and decodes each as an OperationEvent; keeps at most 1 MiB of an
// unterminated line.
class LineDecoder {
public:
    static constexpr std::size_t kRemainderLimit = 1'048'576;
    // Appends a chunk and returns the events of every line it completed, in order.
    std::vector<OperationEvent> feed(std::span<const std::uint8_t> chunk);
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::string buffer_;
};

// The path of the running program's own executable; absent when it cannot be determined.
std::optional<std::string> ownExecutable();
// Replaces how ownExecutable() finds the path (tests start a stand-in or the built program); an
// empty function restores the default.
void setOwnExecutableLocator(std::function<std::optional<std::string>()> locator);

// Linux refuses to start a program with one argument longer than this, terminating NUL included
// (MAX_ARG_STRLEN, 32 pages of 4 KiB), whatever the total argument space.
inline constexpr std::size_t kMaxArgumentBytes = 131'072;

// The worker's standard input: a pipe whose write end only this process holds (close-on-exec, so
// no other child inherits it). A read scan stops after its current chunk once the pipe carries
// anything or closes; a writing operation never reads it. The pipe also closes when this process
// ends, so a window that goes away stops its scan with it.
//
// An operation that moves an image needs the image's pipe in the worker too. Then the stop line is
// a Unix socket instead (the elevation program passes the worker's standard input through as it
// is), and the pipe end the worker is to use travels over it first (platform/PassDescriptor.h);
// anything after that, or the end of the socket, is the stop.
class StopLine {
public:
    StopLine();  // throws std::system_error when no pipe can be made
    // A stop line that carries `descriptor` (a duplicate is sent; the caller keeps its own).
    // Throws std::system_error when no socket can be made or the descriptor cannot be sent.
    // `second` (if not -1) follows it: the image file itself, for a raw image.
    explicit StopLine(int descriptor, int second = -1);
    // The end the worker is started with.
    int workerEnd() const { return read_.get(); }
    // Asks a running scan to stop: closes the write end. Safe from any thread; later calls do
    // nothing.
    void stop();
    // Closes both ends once the worker has ended: a descriptor the worker never took off the
    // line is released with them.
    void release();

private:
    std::mutex mutex_;
    platform::Descriptor read_;
    platform::Descriptor write_;
};

// The producer: encodes the plan, launches the worker and hands every decoded line to `sink` until
// the worker's output ends, then ends the sink. Blocks the calling thread for the worker's whole
// life. A plan whose Base64 argument Linux would refuse ends the sink with unexpected before any
// launch, so no administrator prompt is shown for it. With `stopLine`, the worker's standard input
// is its pipe; without, /dev/null.
void produce(const DiskPlan& plan, EventSink& sink,
             const std::shared_ptr<StopLine>& stopLine = nullptr);

// Starts produce() on its own thread and returns at once.
std::shared_ptr<EventStream> events(const DiskPlan& plan);

}  // namespace tarnwell::PrivilegedRunner
