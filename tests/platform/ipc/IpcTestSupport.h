#pragma once

#include "platform/ipc/Connection.h"
#include "platform/ipc/Listener.h"
#include "platform/ipc/Record.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

// Small records and interfaces for the link's tests.
namespace ipctest {

struct Sample {
    QString name;
    std::int64_t count = 0;
    double level = 0.0;
    QDateTime when;
    std::optional<QString> note;

    bool operator==(const Sample&) const = default;
};

inline Sample named(const QString& name, std::int64_t count = 0) {
    Sample sample;
    sample.name = name;
    sample.count = count;
    return sample;
}

struct Other {
    bool flag = false;
};

inline const QString kServiceInterface = QStringLiteral("TestServiceProtocol");
inline const QString kClientInterface = QStringLiteral("TestClientProtocol");

// What the test service exports.
platform::ipc::InterfaceSpec serviceInterface();
// What the test clients export: one required push and one optional callback.
platform::ipc::InterfaceSpec clientInterface();
void registerTestRecords();

// A raw socket to a service, to send what no well-behaved client would.
class RawPeer {
public:
    explicit RawPeer(const QString& path);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void write(const QByteArray& bytes);
    // Writes `frame` over and over without blocking until the socket takes no more for `stall`
    // (or `cap` bytes went out); the bytes that went out.
    qint64 writeUntilStalled(const QByteArray& frame, qint64 cap, std::chrono::milliseconds stall);
    // True when the service closes the socket within `bound`.
    bool closedByPeer(std::chrono::milliseconds bound = std::chrono::seconds(10));
    int fd() const { return fd_; }

private:
    int fd_;
};

// The hello of a test client, framed.
QByteArray helloFrame();

// Waits (bounded) for a condition that other threads make true.
class Waiter {
public:
    // Notifies with the mutex held: a waiter that then destroys this object (the last handler of a
    // connection has run) can only do so once this call no longer touches it.
    void notify(const std::function<void()>& change = {}) {
        std::lock_guard lock(mutex_);
        if (change)
            change();
        condition_.notify_all();
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return condition_.wait_for(lock, bound, done);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

} // namespace ipctest

template <> struct platform::ipc::RecordTraits<ipctest::Sample> {
    static QString typeName() { return QStringLiteral("Sample"); }
    static void encode(const ipctest::Sample& value, RecordWriter& out) {
        out.setString(QStringLiteral("name"), value.name)
            .setInt(QStringLiteral("count"), value.count)
            .setDouble(QStringLiteral("level"), value.level)
            .setDate(QStringLiteral("when"), value.when)
            .setOptionalString(QStringLiteral("note"), value.note);
    }
    static std::optional<ipctest::Sample> decode(RecordReader& in) {
        ipctest::Sample value;
        value.name = in.getString(QStringLiteral("name"), QStringLiteral("unnamed"));
        value.count = in.getInt(QStringLiteral("count"));
        value.level = in.getDouble(QStringLiteral("level"), 50.0);
        value.when = in.getDate(QStringLiteral("when"));
        value.note = in.getOptionalString(QStringLiteral("note"));
        if (value.count < 0)
            in.fail(QStringLiteral("negative count"));
        return value;
    }
};

template <> struct platform::ipc::RecordTraits<ipctest::Other> {
    static QString typeName() { return QStringLiteral("Other"); }
    static void encode(const ipctest::Other& value, RecordWriter& out) {
        out.setBool(QStringLiteral("flag"), value.flag);
    }
    static std::optional<ipctest::Other> decode(RecordReader& in) {
        return ipctest::Other{in.getBool(QStringLiteral("flag"))};
    }
};
