#include "process/PrivilegedRunner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "model/WorkerRole.h"
#include "platform/PassDescriptor.h"
#include "platform/Platform.h"

namespace tarnwell::PrivilegedRunner {

// ---- EventStream ----

void EventStream::yield(OperationEvent event)
{
    {
        std::lock_guard lock(mutex_);
        if (final_) {
            return;
        }
        events_.push_back(std::move(event));
    }
    ready_.notify_one();
}

void EventStream::finish()
{
    {
        std::lock_guard lock(mutex_);
        if (final_) {
            return;
        }
        final_ = End{};
    }
    ready_.notify_one();
}

void EventStream::fail(std::exception_ptr error)
{
    {
        std::lock_guard lock(mutex_);
        if (final_) {
            return;
        }
        final_ = std::move(error);
    }
    ready_.notify_one();
}

EventStream::Item EventStream::next()
{
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !events_.empty() || final_.has_value(); });
    // Events yielded before the end are delivered before it.
    if (!events_.empty()) {
        Item item(std::in_place_type<OperationEvent>, std::move(events_.front()));
        events_.pop_front();
        return item;
    }
    return *final_;
}

// ---- LineDecoder ----

std::vector<OperationEvent> LineDecoder::feed(std::span<const std::uint8_t> chunk)
{
    std::vector<OperationEvent> decoded;
    // Bytes already buffered hold no line feed, so the search starts at the new bytes.
    std::size_t searchFrom = buffer_.size();
    buffer_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());

    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t end = buffer_.find('\n', searchFrom);
        if (end == std::string::npos) {
            break;
        }
        const std::string_view line(buffer_.data() + lineStart, end - lineStart);
        try {
            decoded.push_back(wire::decodeEvent(line));
        } catch (const std::exception&) {
            // A line that is not an event is dropped without a report; later lines still count.
        }
        lineStart = end + 1;
        searchFrom = lineStart;
    }
    buffer_.erase(0, lineStart);
    if (buffer_.size() > kRemainderLimit) {
        buffer_.clear();
        buffer_.shrink_to_fit();
    }
    return decoded;
}

// ---- Own executable ----

namespace {

std::mutex locatorMutex;
std::function<std::optional<std::string>()> locator;

std::optional<std::string> procSelfExe()
{
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return std::nullopt;
    }
    path.resize(static_cast<std::size_t>(length));
    // The kernel marks an executable that was replaced or removed while running; starting that
    // path would start something else or nothing.
    if (path.ends_with(" (deleted)")) {
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::optional<std::string> ownExecutable()
{
    std::function<std::optional<std::string>()> current;
    {
        std::lock_guard lock(locatorMutex);
        current = locator;
    }
    return current ? current() : procSelfExe();
}

void setOwnExecutableLocator(std::function<std::optional<std::string>()> replacement)
{
    std::lock_guard lock(locatorMutex);
    locator = std::move(replacement);
}

// ---- Stop line ----

StopLine::StopLine()
{
    platform::Pipe pipe = platform::makePipe();
    read_ = std::move(pipe.read);
    write_ = std::move(pipe.write);
}

StopLine::StopLine(int descriptor, int second)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    read_ = platform::Descriptor(ends[0]);
    write_ = platform::Descriptor(ends[1]);
    // Queued in the socket until the worker takes it: the descriptor travels even though the
    // worker has not started yet.
    for (const int fd : {descriptor, second}) {
        if (fd < 0) {
            continue;
        }
        if (const int error = platform::sendDescriptor(write_.get(), fd); error != 0) {
            throw std::system_error(-error, std::generic_category(), "sending the image's pipe");
        }
    }
}

void StopLine::stop()
{
    std::lock_guard lock(mutex_);
    write_.reset();
}

void StopLine::release()
{
    std::lock_guard lock(mutex_);
    write_.reset();
    read_.reset();
}

// ---- events(for:) ----

void produce(const DiskPlan& plan, EventSink& sink, const std::shared_ptr<StopLine>& stopLine)
{
    try {
        const std::optional<std::string> executable = ownExecutable();
        if (!executable) {
            sink.fail(std::make_exception_ptr(IssueError(DiskIssue::unexpected)));
            return;
        }
        // Throws when the plan holds text that is not UTF-8; that error ends the stream.
        const std::string json = wire::encode(plan);
        // The least right that covers the plan: the privilege service tells the rights apart by
        // this first argument, and the worker refuses any plan outside it.
        std::vector<std::string> arguments{std::string(flagOf(roleFor(plan.action))),
                                           wire::base64Encode(json)};
        // Launching would fail after the prompt and read as a refused authorization.
        if (arguments.back().size() + 1 > kMaxArgumentBytes) {
            sink.fail(std::make_exception_ptr(IssueError(DiskIssue::unexpected)));
            return;
        }

        LineDecoder decoder;
        const int status = platform::current().launchPrivileged(
            *executable, arguments, [&](std::span<const std::uint8_t> chunk) {
                for (OperationEvent& event : decoder.feed(chunk)) {
                    sink.yield(std::move(event));
                }
            },
            stopLine ? stopLine->workerEnd() : -1);
        // Bytes after the last line feed are never decoded: a worker that died mid-line has not
        // said anything complete.
        if (status == 0) {
            sink.finish();
        } else if (status == platform::kNoAuthenticationAgent) {
            // Nobody was asked: not a refusal of the user's.
            sink.fail(std::make_exception_ptr(IssueError(DiskIssue::authenticationAgent)));
        } else {
            sink.fail(std::make_exception_ptr(IssueError(DiskIssue::authorization)));
        }
    } catch (...) {
        sink.fail(std::current_exception());
    }
}

std::shared_ptr<EventStream> events(const DiskPlan& plan)
{
    auto stream = std::make_shared<EventStream>();
    // The producer is tied to the worker's output, not to the consumer: it keeps reading until the
    // output ends even when nobody consumes the stream any more.
    std::thread([stream, plan] { produce(plan, *stream); }).detach();
    return stream;
}

}  // namespace tarnwell::PrivilegedRunner
