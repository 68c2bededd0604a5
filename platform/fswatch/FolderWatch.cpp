#include "platform/fswatch/FolderWatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>

namespace platform {

SystemFolderWatch::SystemFolderWatch() = default;

SystemFolderWatch::~SystemFolderWatch() {
    stop();
}

bool SystemFolderWatch::watch(const QString& path, std::function<void()> onChange) {
    stop();
    const QFileInfo info(path);
    if (!info.isDir() || !info.isReadable())
        return false;
    auto watcher = std::make_unique<QFileSystemWatcher>();
    if (!watcher->addPath(info.absoluteFilePath()))
        return false;
    // The handler and the delivery flag are shared with the connection, so that a watch stopped or
    // destroyed by its own handler stays intact until that delivery returns.
    auto handler = std::make_shared<std::function<void()>>(std::move(onChange));
    auto delivering = delivering_;
    QObject::connect(watcher.get(), &QFileSystemWatcher::directoryChanged, watcher.get(),
                     [handler, delivering](const QString&) {
                         *delivering = true;
                         (*handler)();
                         *delivering = false;
                     });
    watcher_ = std::move(watcher);
    return true;
}

void SystemFolderWatch::stop() {
    if (!watcher_)
        return;
    watcher_->disconnect();
    // A stop from inside the handler must not destroy the object that is emitting.
    if (*delivering_) {
        watcher_.release()->deleteLater();
        delivering_ = std::make_shared<bool>(false);
    } else {
        watcher_.reset();
    }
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
