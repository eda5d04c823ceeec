#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Two threads on one stream of chunks: a producer fills aligned buffers (reading a pipe or the
// drive) while the worker's main thread consumes them (writing, hashing, reporting), so that the
// drive's I/O and the other side's work overlap instead of taking turns. A fixed set of buffers,
// allocated once; the producer waits for a free one, the consumer for a filled one. Either side
// may end the stream: the producer with its last item, the consumer by cancelling, after which
// the producer's waits return at once. Qt-free.
namespace tarnwell::DiskWorker {

template <typename Item>
class BufferRing {
public:
    // `count` buffers of `bytes` each, aligned to `alignment`. Throws std::bad_alloc.
    BufferRing(std::size_t count, std::size_t bytes, std::size_t alignment) : bytes_(bytes)
    {
        for (std::size_t i = 0; i < count; ++i) {
            void* buffer = std::aligned_alloc(alignment, bytes);
            if (buffer == nullptr) {
                throw std::bad_alloc();
            }
            owned_.emplace_back(static_cast<std::byte*>(buffer));
            free_.push_back(owned_.back().get());
        }
    }

    ~BufferRing() { stop(); }
    BufferRing(const BufferRing&) = delete;
    BufferRing& operator=(const BufferRing&) = delete;

    std::size_t bufferBytes() const { return bytes_; }

    // Starts the producer; it gets the ring to take buffers from and put items into.
    void start(std::function<void(BufferRing&)> producer)
    {
        thread_ = std::thread([this, producer = std::move(producer)] { producer(*this); });
    }

    // Producer: a free buffer, or null once the consumer has cancelled.
    std::byte* take()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return cancelled_ || !free_.empty(); });
        if (cancelled_) {
            return nullptr;
        }
        std::byte* buffer = free_.front();
        free_.pop_front();
        return buffer;
    }

    // Producer: hands an item over (with the buffer it holds, if any). False once cancelled.
    bool put(Item item)
    {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return false;
            }
            filled_.push_back(std::move(item));
        }
        changed_.notify_all();
        return true;
    }

    bool cancelled()
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Consumer: the next item; waits for it.
    Item next()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !filled_.empty(); });
        Item item = std::move(filled_.front());
        filled_.pop_front();
        return item;
    }

    // Consumer: gives a buffer back once its item is done with.
    void release(std::byte* buffer)
    {
        if (buffer == nullptr) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            free_.push_back(buffer);
        }
        changed_.notify_all();
    }

    // Consumer: ends the stream and waits for the producer to return. Idempotent.
    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    struct Free {
        void operator()(std::byte* buffer) const { std::free(buffer); }
    };

    const std::size_t bytes_;
    std::vector<std::unique_ptr<std::byte, Free>> owned_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::byte*> free_;
    std::deque<Item> filled_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace tarnwell::DiskWorker
