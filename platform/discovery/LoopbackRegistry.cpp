#include "platform/discovery/ServiceDiscovery.h"

#include "platform/fs/AtomicFile.h"
#include "platform/fswatch/FolderWatch.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

// The registry is a folder of one JSON file per published service, named after its instance, with
// the publishing process's id: a service whose process died without withdrawing it is passed over.
// A browse reads the folder when it changes, and once a second for processes that went away.

namespace platform::discovery {

namespace {

constexpr int kRecheckMs = 1000;
constexpr qint64 kMaxEntryBytes = 16 * 1024;

bool processAlive(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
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

std::optional<ServiceEntry> readEntry(const QString& path, const QString& type) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntryBytes)
        return std::nullopt;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    if (object.value(QStringLiteral("type")).toString() != type ||
        !processAlive(object.value(QStringLiteral("pid")).toInteger()))
        return std::nullopt;
    const qint64 port = object.value(QStringLiteral("port")).toInteger();
    if (port < 1 || port > 65535)
        return std::nullopt;
    ServiceEntry entry;
    entry.name = object.value(QStringLiteral("name")).toString();
    entry.type = type;
    entry.host = QStringLiteral("127.0.0.1");
    entry.port = quint16(port);
    const QJsonObject txt = object.value(QStringLiteral("txt")).toObject();
    for (auto it = txt.begin(); it != txt.end(); ++it)
        entry.txt.insert(it.key(), it.value().toString());
    return entry;
}

class LoopbackBrowse final : public Browse {
public:
    LoopbackBrowse(QString folder, QString type, std::function<void(const std::vector<ServiceEntry>&)> onResults)
        : folder_(std::move(folder)), type_(std::move(type)), onResults_(std::move(onResults)) {
        watch_.watch(folder_, [this] { rescan(); });
        QObject::connect(&recheck_, &QTimer::timeout, [this] { rescan(); });
        recheck_.start(kRecheckMs);
        QTimer::singleShot(0, &recheck_, [this] { rescan(); });
    }

private:
    void rescan() {
        std::vector<ServiceEntry> found;
        const QStringList files = QDir(folder_).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        for (const QString& name : files) {
            if (auto entry = readEntry(folder_ + QLatin1Char('/') + name, type_))
                found.push_back(std::move(*entry));
        }
        if (reported_ && found == last_)
            return;
        reported_ = true;
        last_ = found;
        onResults_(found);
    }

    QString folder_;
    QString type_;
    std::function<void(const std::vector<ServiceEntry>&)> onResults_;
    SystemFolderWatch watch_;
    QTimer recheck_;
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
