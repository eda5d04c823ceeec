/*
 * Chooses the backend on first use and hands it out by reference. The first current() makes it
 * under a mutex and publishes it through an atomic pointer, so later calls need no lock; install()
 * swaps that pointer under the same mutex. The environment is read only while no backend is
 * active.
 */
#include "platform/Platform.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tarnwell::platform {

namespace {

std::mutex& guard()
{
    static std::mutex mutex;
    return mutex;
}

// Every backend ever made stays alive until exit, so a reference handed out by current() before
// an install() never dangles.
std::vector<std::unique_ptr<Platform>>& backends()
{
    static std::vector<std::unique_ptr<Platform>> all;
    return all;
}

std::atomic<const Platform*> active{nullptr};
std::atomic<bool> terminalPrompt{false};

// The caller holds guard(), since the list has no lock of its own. Moving the unique_ptr leaves
// the object where it is, so `chosen` stays valid.
const Platform& activate(std::unique_ptr<Platform> platform)
{
    const Platform& chosen = *platform;
    backends().push_back(std::move(platform));
    active.store(&chosen, std::memory_order_release);
    return chosen;
}

}  // namespace

void allowTerminalPrompt(bool allowed)
{
    terminalPrompt.store(allowed);
}

bool terminalPromptAllowed()
{
    return terminalPrompt.load();
}

SmartSource Platform::smartSource(const std::string&) const
{
    return {};
}

double Platform::uptime() const
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const Platform& current()
{
    if (const Platform* platform = active.load(std::memory_order_acquire)) {
        return *platform;
    }
    std::lock_guard lock(guard());
    // Another thread may have made the backend while this one waited for the lock.
    if (const Platform* platform = active.load(std::memory_order_acquire)) {
        return *platform;
    }
    const char* world = std::getenv("TARNWELL_SIM");
    if (world != nullptr && *world != '\0') {
        return activate(makeSimPlatform(world));
    }
    return activate(makeLinuxPlatform());
}

void install(std::unique_ptr<Platform> platform)
{
    // Refused before activate(), which dereferences the pointer.
    if (!platform) {
        throw std::invalid_argument("platform::install: no backend");
    }
    std::lock_guard lock(guard());
    activate(std::move(platform));
}

}  // namespace tarnwell::platform
