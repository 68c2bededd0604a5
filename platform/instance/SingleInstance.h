#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace platform {

// One running copy of a program per user. The first copy claims the name (a lock file and a socket
// in the user's runtime folder, neither open to other users); a later copy asks it to come forward
// and learns that it should end.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    // `folder`: where the lock and the socket live (the user's runtime folder by default).
    explicit SingleInstance(QString name, QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one running copy; false when another copy runs, which has
    // been asked to come forward.
    bool claim();

signals:
    // Another copy started and asked this one to come forward.
    void activationRequested();

private:
    QString lockPath() const;
    QString socketPath() const;
    bool askRunningCopy() const;

    QString name_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

} // namespace platform
