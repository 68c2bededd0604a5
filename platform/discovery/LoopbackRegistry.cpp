#include "platform/discovery/ServiceDiscovery.h"

#include "platform/fs/AtomicFile.h"
#include "platform/fswatch/FolderWatch.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The registry is a folder of one JSON file per published service, named after its instance, with
// the publishing process's id: a service whose process died without withdrawing it is passed over.
// A browse reads the folder when it changes, and when a process it found ends (a pidfd of each
// publisher, readable once the process has gone), so a quiet registry costs its browsers nothing;
// only where the kernel has no pidfd does it look again once a second.

namespace platform::discovery {

namespace {

constexpr int kRecheckMs = 1000;
constexpr qint64 kMaxEntryBytes = 16 * 1024;

// A process that has ended but not yet been reaped by its parent still answers kill(); its state
// in /proc says it is a zombie.
bool processAlive(qint64 pid) {
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.read(512);
    const qsizetype state = line.lastIndexOf(')') + 2;
    return state < 2 || state >= line.size() || (line.at(state) != 'Z' && line.at(state) != 'X');
}

QString fileFor(const QString& folder, const QString& name) {
    return folder + QLatin1Char('/') + name + QStringLiteral(".json");
}

class LoopbackPublication final : public Publication {
public:
    explicit LoopbackPublication(QString path) : path_(std::move(path)) {}
    ~LoopbackPublication() override { QFile::remove(path_); }

private:
    QString path_;
};

struct Found {
    ServiceEntry entry;
    qint64 pid = 0;
};

std::optional<Found> readEntry(const QString& path, const QString& type) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntryBytes)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const qint64 pid = object.value(QStringLiteral("pid")).toInteger();
    if (object.value(QStringLiteral("type")).toString() != type || !processAlive(pid))
        return std::nullopt;
    const qint64 port = object.value(QStringLiteral("port")).toInteger();
    if (port < 1 || port > 65535)
        return std::nullopt;
    Found found;
    found.pid = pid;
    ServiceEntry& entry = found.entry;
    entry.name = object.value(QStringLiteral("name")).toString();
    entry.type = type;
    entry.host = QStringLiteral("127.0.0.1");
    entry.port = quint16(port);
    const QJsonObject txt = object.value(QStringLiteral("txt")).toObject();
    for (auto it = txt.begin(); it != txt.end(); ++it)
        entry.txt.insert(it.key(), it.value().toString());
    return found;
}

// Tells once when a process has ended: its pidfd becomes readable.
class ProcessExitWatch {
public:
    // Nothing when the kernel gives no pidfd for `pid` (too old, or the process has gone already).
    static std::unique_ptr<ProcessExitWatch> open(qint64 pid, const std::function<void()>& onExit, int* error) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_t(pid), 0));
        if (fd < 0) {
            *error = errno;
            return nullptr;
        }
        return std::unique_ptr<ProcessExitWatch>(new ProcessExitWatch(fd, onExit));
    }
    ~ProcessExitWatch() { ::close(fd_); }
    ProcessExitWatch(const ProcessExitWatch&) = delete;
    ProcessExitWatch& operator=(const ProcessExitWatch&) = delete;

private:
    ProcessExitWatch(int fd, const std::function<void()>& onExit) : fd_(fd), notifier_(fd, QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, &notifier_, [this, onExit] {
            // Readable for good once the process has ended: tell once.
            notifier_.setEnabled(false);
            onExit();
        });
    }

    int fd_;
    QSocketNotifier notifier_;
};

class LoopbackBrowse final : public Browse {
public:
    LoopbackBrowse(QString folder, QString type, std::function<void(const std::vector<ServiceEntry>&)> onResults)
        : folder_(std::move(folder)), type_(std::move(type)), onResults_(std::move(onResults)) {
        watch_.watch(folder_, [this] { rescan(); });
        QObject::connect(&recheck_, &QTimer::timeout, [this] { rescan(); });
        QTimer::singleShot(0, &recheck_, [this] { rescan(); });
    }

private:
    void rescan() {
        std::vector<ServiceEntry> found;
        std::set<qint64> publishers;
        const QStringList files = QDir(folder_).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        for (const QString& name : files) {
            if (auto entry = readEntry(folder_ + QLatin1Char('/') + name, type_)) {
                publishers.insert(entry->pid);
                found.push_back(std::move(entry->entry));
            }
        }
        watchPublishers(publishers);
        if (reported_ && found == last_)
            return;
        reported_ = true;
        last_ = found;
        onResults_(found);
    }

    // One exit watch per publisher of what was found, none for the others, and none for this
    // process: it cannot end while it watches, and its own services go when it withdraws them.
    void watchPublishers(const std::set<qint64>& publishers) {
        std::erase_if(exitWatches_, [&publishers](const auto& watch) { return !publishers.contains(watch.first); });
        for (qint64 pid : publishers) {
            if (pid == ownPid_ || exitWatches_.contains(pid) || recheck_.isActive())
                continue;
            int error = 0;
            auto watch = ProcessExitWatch::open(
                pid, [this] { QTimer::singleShot(0, &recheck_, [this] { rescan(); }); }, &error);
            if (watch) {
                exitWatches_.emplace(pid, std::move(watch));
            } else if (error == ESRCH) {
                // Gone since it was read: the next look passes it over.
                QTimer::singleShot(0, &recheck_, [this] { rescan(); });
            } else {
                // No pidfd here: look again now and then instead.
                exitWatches_.clear();
                recheck_.start(kRecheckMs);
                return;
            }
        }
    }

    QString folder_;
    QString type_;
    std::function<void(const std::vector<ServiceEntry>&)> onResults_;
    const qint64 ownPid_ = ::getpid();
    SystemFolderWatch watch_;
    QTimer recheck_;
    std::map<qint64, std::unique_ptr<ProcessExitWatch>> exitWatches_;
    std::vector<ServiceEntry> last_;
    bool reported_ = false;
};

class LoopbackRegistry final : public ServiceDiscovery {
public:
    explicit LoopbackRegistry(QString folder) : folder_(std::move(folder)) {
        if (QDir().mkpath(folder_))
            ::chmod(QFile::encodeName(folder_).constData(), 0700);
    }

    std::unique_ptr<Publication> publish(const QString& type, quint16 port, const QMap<QString, QString>& txt,
                                         QString* error) override {
        const QString name = QStringLiteral("Brenmoralix-%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
        QJsonObject txtObject;
        for (auto it = txt.begin(); it != txt.end(); ++it)
            txtObject.insert(it.key(), it.value());
        const QJsonObject object{{QStringLiteral("name"), name},
                                 {QStringLiteral("type"), type},
                                 {QStringLiteral("port"), int(port)},
                                 {QStringLiteral("pid"), qint64(::getpid())},
                                 {QStringLiteral("txt"), txtObject}};
        const QString path = fileFor(folder_, name);
        const auto written = fs::writeAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
        if (!written.ok) {
            if (error)
                *error = written.error;
            return nullptr;
        }
        return std::make_unique<LoopbackPublication>(path);
    }

    // Its entries lead to the loopback address alone.
    QHostAddress listenAddress() const override { return QHostAddress(QHostAddress::LocalHost); }

    std::unique_ptr<Browse> browse(const QString& type,
                                   std::function<void(const std::vector<ServiceEntry>&)> onResults) override {
        return std::make_unique<LoopbackBrowse>(folder_, type, std::move(onResults));
    }

private:
    QString folder_;
};

} // namespace

std::unique_ptr<ServiceDiscovery> makeLoopbackRegistry(const QString& folder) {
    return std::make_unique<LoopbackRegistry>(folder);
}

} // namespace platform::discovery
