#include "platform/power/UdevMonitor.h"

#include <QSocketNotifier>

#include <libudev.h>

namespace platform::power {

UdevMonitor::UdevMonitor(const QString& subsystem, Handler handler) : handler_(std::move(handler)) {
    udev_ = udev_new();
    if (!udev_)
        return;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (!monitor_)
        return;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, subsystem.toUtf8().constData(), nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0)
        return;
    const int fd = udev_monitor_get_fd(monitor_);
    if (fd < 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { receive(); });
}

UdevMonitor::~UdevMonitor() {
    notifier_.reset();
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

void UdevMonitor::receive() {
    // One event for each time the socket is readable: the notifier fires again while more wait, and
    // a second receive on an empty socket must not be able to block the main queue.
    udev_device* device = udev_monitor_receive_device(monitor_);
    if (!device)
        return;
    const char* name = udev_device_get_sysname(device);
    const QString deviceName = name ? QString::fromUtf8(name) : QString();
    udev_device_unref(device);
    if (handler_)
        handler_(deviceName);
}

} // namespace platform::power
