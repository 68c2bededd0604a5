#pragma once

#include <QString>

#include <functional>
#include <memory>

struct udev;
struct udev_monitor;
class QSocketNotifier;

namespace platform::power {

// The kernel's change events of one subsystem ("power_supply"), as udev hands them on after its
// rules ran: a plug, an unplug, a new charge level, an attribute another program wrote. The handler
// runs on the thread that made the monitor (the main queue) and gets the device's name.
class UdevMonitor {
public:
    using Handler = std::function<void(const QString& device)>;

    UdevMonitor(const QString& subsystem, Handler handler);
    ~UdevMonitor();
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    // False when no monitor could be made (no netlink socket, as in some containers): the callers'
    // polls are then all there is.
    bool isListening() const { return notifier_ != nullptr; }

private:
    void receive();

    Handler handler_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace platform::power
