#pragma once

#include <QString>

#include <functional>
#include <memory>

class QFileSystemWatcher;

namespace platform {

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

// The folder watch of the operating system (inotify here), through Qt. Create and use it on the
// main thread.
class SystemFolderWatch final : public FolderWatch {
public:
    SystemFolderWatch();
    ~SystemFolderWatch() override;
    bool watch(const QString& path, std::function<void()> onChange) override;
    void stop() override;

private:
    std::unique_ptr<QFileSystemWatcher> watcher_;
    std::shared_ptr<bool> delivering_ = std::make_shared<bool>(false);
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
