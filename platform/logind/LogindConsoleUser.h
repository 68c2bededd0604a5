#pragma once

#include "platform/logind/LogindLayers.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class QDBusServiceWatcher;

namespace platform::logind {

// The console user of a real machine: the user of seat0's active session as logind knows it, with
// the home from the user database. Changes come from the seat's ActiveSession. Lives on the main
// queue, where its handler runs.
class LogindConsoleUser final : public QObject, public power::ConsoleUser {
    Q_OBJECT
public:
    explicit LogindConsoleUser(QDBusConnection bus);
    ~LogindConsoleUser() override;

    std::optional<QString> consoleUser() override;
    std::optional<power::ConsoleAccount> consoleAccount() override;
    // False when logind is not on the bus or its seat cannot be followed.
    bool setChangeHandler(std::function<void()> handler) override;

private Q_SLOTS:
    void seatChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void unsubscribe();

    QDBusConnection bus_;
    std::function<void()> handler_;
    bool subscribed_ = false;
    // logind gone or back: whatever changed meanwhile was not announced.
    QDBusServiceWatcher* ownerWatcher_ = nullptr;
};

} // namespace platform::logind
