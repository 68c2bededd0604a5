#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace platform {

class SharedFolderWatcher;

// Tells when the entries of one folder change: a file created, removed or renamed into it, which
// is how preference files are written (a temporary file renamed over the old one). A change of a
// file's contents in place is not a change of the folder. The handler runs on the main queue; a
// burst of changes may come as one call or several.
class FolderWatch {
public:
    virtual ~FolderWatch() = default;
    // Watches `path` (replacing an earlier watch); false when it cannot be watched (missing, not
    // a folder, no access), and nothing is watched then.
    virtual bool watch(const QString& path, std::function<void()> onChange) = 0;
    virtual void stop() = 0;
};

// The folder watch of the operating system (inotify here), through Qt. Every watch of a thread
// shares one watcher of that thread (one inotify descriptor for its event loop to poll, however
// many folders are watched), and each is told only of its own folder. Create and use it on one
// thread with a Qt event loop (the main thread in the application); the handler runs there.
class SystemFolderWatch final : public FolderWatch {
public:
    SystemFolderWatch();
    ~SystemFolderWatch() override;
    bool watch(const QString& path, std::function<void()> onChange) override;
    void stop() override;

private:
    // The thread's shared watcher while this watches a folder, and this watch's key in it.
    std::shared_ptr<SharedFolderWatcher> watcher_;
    quint64 key_ = 0;
};

// A folder watch for tests: it watches nothing and reports a change when told to.
class ManualFolderWatch final : public FolderWatch {
public:
    bool watch(const QString& path, std::function<void()> onChange) override;
    void stop() override;
    // Runs the handler as a change of the watched folder would; false when nothing is watched.
    bool signalChange();
    const QString& watchedPath() const { return path_; }
    // Makes every later watch() fail, as a folder that cannot be opened would.
    void setUnwatchable(bool unwatchable) { unwatchable_ = unwatchable; }

private:
    QString path_;
    std::function<void()> handler_;
    bool unwatchable_ = false;
};

} // namespace platform
