#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalSocket;
class QLockFile;

namespace platform {

namespace ipc {
class QueuedAcceptor;
}

// One running copy of a program per user. The first copy claims the name (a lock file and a socket
// in the user's runtime folder, neither open to other users); a later copy asks it to come forward,
// hands it its arguments (an address the desktop opened the program with) and learns that it
// should end. The running copy's socket is waited on by the process's I/O thread, which hands each
// later copy's connection to this object's thread: that thread's event loop does not poll it.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // `folder`: where the lock and the socket live (the user's runtime folder by default).
    explicit SingleInstance(QString name, QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // What a later copy hands to the running one with its request: at most kMaxArgumentBytes.
    static constexpr qsizetype kMaxArgumentBytes = 64 * 1024;

    // True when this process is now the one running copy; false when another copy runs, which has
    // been asked to come forward and was handed `arguments`.
    bool claim(const QStringList& arguments = {});

signals:
    // Another copy started with these arguments (possibly none); activationRequested follows.
    void argumentsReceived(const QStringList& arguments);
    // Another copy started and asked this one to come forward.
    void activationRequested();
    // Another copy started with arguments longer than kMaxArgumentBytes, which it could not hand
    // over; activationRequested follows.
    void argumentsTooLong();

private:
    QString lockPath() const;
    QString socketPath() const;
    bool askRunningCopy(const QStringList& arguments) const;
    void listen();
    void accepted(int fd);
    void answer(QLocalSocket* socket);

    QString name_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    bool claimed_ = false;
    std::unique_ptr<ipc::QueuedAcceptor> acceptor_;
};

} // namespace platform
