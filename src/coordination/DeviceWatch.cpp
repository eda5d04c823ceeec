#include "coordination/DeviceWatch.h"

#include <libudev.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace tarnwell {

std::unique_ptr<DeviceWatch> DeviceWatch::open(QObject* parent)
{
    udev* context = udev_new();
    if (context == nullptr) {
        return nullptr;
    }
    const std::string source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, source.c_str());
    if (monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0 || udev_monitor_get_fd(monitor) < 0) {
        if (monitor != nullptr) {
            udev_monitor_unref(monitor);
        }
        udev_unref(context);
        return nullptr;
    }
    return std::unique_ptr<DeviceWatch>(new DeviceWatch(context, monitor, source, parent));
}

DeviceWatch::DeviceWatch(udev* context, udev_monitor* monitor, std::string source, QObject* parent)
    : QObject(parent), context_(context), monitor_(monitor), source_(std::move(source))
{
    settle_.setSingleShot(true);
    settle_.setInterval(kSettle);
    connect(&settle_, &QTimer::timeout, this, &DeviceWatch::changed);
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DeviceWatch::drain);
}

DeviceWatch::~DeviceWatch()
{
    // The notifier lets go of the descriptor before the monitor closes it.
    delete notifier_;
    udev_monitor_unref(monitor_);
    udev_unref(context_);
}

void DeviceWatch::drain()
{
    // The socket is non-blocking: take every queued event, so the notifier does not fire again
    // for the ones already seen. What each event says does not matter, only that one came.
    bool any = false;
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        udev_device_unref(device);
        any = true;
    }
    if (any) {
        settle_.start();  // restarted by every event of a burst
    }
}

}  // namespace tarnwell
