#include "BrenmoralixDaemon/control/NativeLimitWatch.h"

NativeLimitWatch::NativeLimitWatch(Links links, Hooks hooks) : links_(std::move(links)), hooks_(std::move(hooks)) {}

NativeLimitWatch::~NativeLimitWatch() {
    poll_.cancel();
    if (notificationToken_ != 0)
        links_.notifications.removeObserver(notificationToken_);
    links_.folderWatch.stop();
}

void NativeLimitWatch::checkQueue() const {
    Q_ASSERT_X(links_.scheduler.isMainQueue(), "NativeLimitWatch", "used off the main queue");
}

bool NativeLimitWatch::isSupported(const platform::SystemInfo& systemInfo) {
    return systemInfo.isAppleSilicon() && systemInfo.isMacOSAtLeast(26, 4);
}

void NativeLimitWatch::start() {
    checkQueue();
    if (started_ || !isSupported(links_.systemInfo))
        return;
    started_ = true;

    notificationToken_ = links_.notifications.addObserver(platform::power::kPowerManagementPrefsChanged,
                                                          [this] { onPowerSettingsChanged(); });
    links_.log(QStringLiteral("[SMART SYS] PowerManagementPrefsChanged observer registered."));

    // The home comes from the user database; nobody logged in, or a folder that cannot be
    // watched, leaves the notification and the poll to do the work.
    if (const auto account = links_.consoleUser.consoleAccount()) {
        if (links_.folderWatch.watch(account->home + QStringLiteral("/Library/Preferences"),
                                     [this] { onFolderChangeOrPoll(); }))
            links_.log(QStringLiteral("[SMART SYS] Pref dir kqueue watcher started."));
    }

    // The poll can only ever adopt while macOS's limit is the primary control, a preference of the
    // service's own domain that stays as it was read at start. Without it the poll would wake the
    // service every 5 s for nothing, so it is not started at all.
    if (!hooks_.adoptsNativeLimit())
        return;
    poll_ = links_.scheduler.repeating(platform::seconds(kPollSeconds), [this] { onFolderChangeOrPoll(); });
    links_.log(QStringLiteral("[SMART SYS] 5s backup poll timer started."));
}

bool NativeLimitWatch::outsideWriteWindow() const {
    return links_.scheduler.monotonicNow() - hooks_.lastNativeLimitWriteTime() >
           platform::seconds(kWriteDebounceSeconds);
}

void NativeLimitWatch::onPowerSettingsChanged() {
    checkQueue();
    if (outsideWriteWindow()) {
        if (hooks_.adoptsNativeLimit())
            hooks_.nativeLimitMayHaveChanged();
        return;
    }
    links_.log(
        QStringLiteral("[SMART SYS] Native limit change within write debounce window. Scheduling deferred adoption."));
    // Not debounced again: by then the service's own write is old enough to tell apart.
    links_.scheduler.postAfter(platform::seconds(kDeferredAdoptionSeconds),
                               [this, alive = std::weak_ptr<bool>(alive_)] {
                                   if (!alive.expired() && hooks_.adoptsNativeLimit())
                                       hooks_.nativeLimitMayHaveChanged();
                               });
}

void NativeLimitWatch::onFolderChangeOrPoll() {
    checkQueue();
    if (hooks_.adoptsNativeLimit() && outsideWriteWindow())
        hooks_.nativeLimitMayHaveChanged();
}
