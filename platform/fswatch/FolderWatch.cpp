#include "platform/fswatch/FolderWatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QThread>

#include <map>
#include <vector>

namespace platform {

// The one QFileSystemWatcher of a thread, shared by the thread's folder watches while at least one
// of them watches: it watches the union of their folders and hands each change to the watches of
// that folder only. It lives as long as a watch holds it, so a thread that watches nothing keeps
// no inotify descriptor.
class SharedFolderWatcher {
public:
    using Handler = std::shared_ptr<std::function<void()>>;

    // The current thread's watcher, made when it has none.
    static std::shared_ptr<SharedFolderWatcher> forCurrentThread() {
        thread_local std::weak_ptr<SharedFolderWatcher> current;
        auto watcher = current.lock();
        if (!watcher) {
            watcher = std::make_shared<SharedFolderWatcher>();
            current = watcher;
        }
        return watcher;
    }

    SharedFolderWatcher() : watcher_(std::make_unique<QFileSystemWatcher>()) {
        // The subscriptions are shared with the connection, so that a handler that stops or
        // destroys watches (the last one included, and with it this object) leaves the delivery
        // under way intact.
        QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, watcher_.get(),
                         [subscriptions = subscriptions_](const QString& folder) { deliver(*subscriptions, folder); });
    }

    ~SharedFolderWatcher() {
        checkThread();
        watcher_->disconnect();
        subscriptions_->byKey.clear();
        // A watcher destroyed by a handler it is delivering to must not be deleted under its own
        // signal.
        if (subscriptions_->delivering > 0)
            watcher_.release()->deleteLater();
    }

    SharedFolderWatcher(const SharedFolderWatcher&) = delete;
    SharedFolderWatcher& operator=(const SharedFolderWatcher&) = delete;

    // Watches `folder` (an absolute path) for the subscription `key`; false when the folder cannot
    // be watched.
    bool subscribe(quint64 key, const QString& folder, Handler handler) {
        checkThread();
        // The folder may be watched already for another subscription; one that was removed and
        // made again has dropped out of the watcher and is added anew.
        if (!watcher_->directories().contains(folder) && !watcher_->addPath(folder))
            return false;
        subscriptions_->byKey[key] = Subscription{folder, std::move(handler)};
        return true;
    }

    void unsubscribe(quint64 key) {
        checkThread();
        const auto found = subscriptions_->byKey.find(key);
        if (found == subscriptions_->byKey.end())
            return;
        const QString folder = found->second.folder;
        subscriptions_->byKey.erase(found);
        for (const auto& [otherKey, other] : subscriptions_->byKey) {
            if (other.folder == folder)
                return;
        }
        watcher_->removePath(folder);
    }

    quint64 nextKey() { return ++lastKey_; }

private:
    struct Subscription {
        QString folder;
        Handler handler;
    };
    struct Subscriptions {
        std::map<quint64, Subscription> byKey;
        int delivering = 0;
    };

    // Runs the handler of each subscription to `folder` that is still subscribed when its turn
    // comes: a handler may stop, replace or destroy any watch, its own included.
    static void deliver(Subscriptions& subscriptions, const QString& folder) {
        std::vector<std::pair<quint64, Handler>> due;
        for (const auto& [key, subscription] : subscriptions.byKey) {
            if (subscription.folder == folder)
                due.emplace_back(key, subscription.handler);
        }
        ++subscriptions.delivering;
        for (const auto& [key, handler] : due) {
            if (subscriptions.byKey.contains(key))
                (*handler)();
        }
        --subscriptions.delivering;
    }

    void checkThread() const {
        Q_ASSERT_X(watcher_->thread() == QThread::currentThread(), "SystemFolderWatch",
                   "used off the thread it watches on");
    }

    std::unique_ptr<QFileSystemWatcher> watcher_;
    const std::shared_ptr<Subscriptions> subscriptions_ = std::make_shared<Subscriptions>();
    quint64 lastKey_ = 0;
};

SystemFolderWatch::SystemFolderWatch() = default;

SystemFolderWatch::~SystemFolderWatch() {
    stop();
}

bool SystemFolderWatch::watch(const QString& path, std::function<void()> onChange) {
    // Taken before the earlier watch is stopped, so that a watch moved to another folder keeps the
    // thread's watcher rather than closing it and opening another.
    auto watcher = SharedFolderWatcher::forCurrentThread();
    stop();
    const QFileInfo info(path);
    if (!info.isDir() || !info.isReadable())
        return false;
    const quint64 key = watcher->nextKey();
    if (!watcher->subscribe(key, info.absoluteFilePath(), std::make_shared<std::function<void()>>(std::move(onChange))))
        return false;
    watcher_ = std::move(watcher);
    key_ = key;
    return true;
}

void SystemFolderWatch::stop() {
    if (!watcher_)
        return;
    watcher_->unsubscribe(key_);
    watcher_.reset();
}

bool ManualFolderWatch::watch(const QString& path, std::function<void()> onChange) {
    stop();
    if (unwatchable_)
        return false;
    path_ = path;
    handler_ = std::move(onChange);
    return true;
}

void ManualFolderWatch::stop() {
    path_.clear();
    handler_ = nullptr;
}

bool ManualFolderWatch::signalChange() {
    if (!handler_)
        return false;
    const auto handler = handler_;
    handler();
    return true;
}

} // namespace platform
