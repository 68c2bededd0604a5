#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/fswatch/FolderWatch.h"
#include "platform/power/PowerLayers.h"
#include "platform/sysinfo/SystemInfo.h"

#include <QString>

#include <functional>
#include <memory>

// Notices when the user may have changed macOS's own charge limit behind the service's back, on
// macOS 26.4 or later on Apple silicon: the power-settings notification macOS posts, a write in
// the console user's preferences folder (where the Battery settings keep their choice), and a 5 s
// poll in case both are missed. Each asks the service to adopt the limit, except within 5 s of the
// service's own write of that limit (which would be taken for the user's).
class NativeLimitWatch {
public:
    struct Links {
        platform::Scheduler& scheduler;
        platform::power::DistributedNotifications& notifications;
        platform::FolderWatch& folderWatch;
        platform::power::ConsoleUser& consoleUser;
        const platform::SystemInfo& systemInfo;
        std::function<void(const QString&)> log;
    };
    // What the watch asks of the service.
    struct Hooks {
        // Whether a change of macOS's limit is to be adopted: the service preference that makes
        // macOS's limit the primary control.
        std::function<bool()> adoptsNativeLimit;
        // When the service last changed macOS's limit itself.
        std::function<platform::MonotonicTime()> lastNativeLimitWriteTime;
        // macOS's limit may have changed: the service reads it and adopts it if it did.
        std::function<void()> nativeLimitMayHaveChanged;
    };

    static constexpr double kWriteDebounceSeconds = 5;
    static constexpr double kDeferredAdoptionSeconds = 5.5;
    static constexpr double kPollSeconds = 5;

    NativeLimitWatch(Links links, Hooks hooks);
    ~NativeLimitWatch();
    NativeLimitWatch(const NativeLimitWatch&) = delete;
    NativeLimitWatch& operator=(const NativeLimitWatch&) = delete;

    // macOS keeps a limit of its own that the user can change: 26.4 or later on Apple silicon.
    static bool isSupported(const platform::SystemInfo& systemInfo);

    // Starts watching for the rest of the service's life, where this Mac calls for it; main queue.
    void start();
    bool isStarted() const { return started_; }

private:
    bool outsideWriteWindow() const;
    void onPowerSettingsChanged();
    void onFolderChangeOrPoll();
    void checkQueue() const;

    Links links_;
    Hooks hooks_;
    bool started_ = false;
    int notificationToken_ = 0;
    platform::WorkItem poll_;
    // Deferred adoptions that come due after the watch is gone are dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
