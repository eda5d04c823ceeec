#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

struct udev;
struct udev_monitor;
class QSocketNotifier;

namespace tarnwell {

// Follows the kernel's block-device events (a drive plugged in or pulled, media changed, a loop
// device attached) through a libudev monitor, and reports each burst of them once, `kSettle`
// after its last event: plugging in a stick sends one event for the disk and one per partition,
// and the listing that follows should see them all.
//
// Where a udev daemon runs (/run/udev/control exists), the events are udev's, sent once its rules
// have run; where none runs (a container, a minimal system), they are the kernel's own, which
// reach any listener on the netlink socket. Either suffices: the listing reads sysfs and the
// devices themselves. Lives on the main thread.
class DeviceWatch : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kSettle{500};

    // A watch on the block devices, or null when no monitor can be made here; the caller then
    // relies on its refresh cycle alone.
    static std::unique_ptr<DeviceWatch> open(QObject* parent = nullptr);
    ~DeviceWatch() override;

    // Where the events come from: "udev" or "kernel".
    const std::string& source() const { return source_; }

signals:
    // A burst of block-device events has ended.
    void changed();

private:
    DeviceWatch(udev* context, udev_monitor* monitor, std::string source, QObject* parent);
    void drain();

    udev* context_;
    udev_monitor* monitor_;
    std::string source_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer settle_;
};

}  // namespace tarnwell
