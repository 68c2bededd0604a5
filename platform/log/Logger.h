#pragma once

#include <QLoggingCategory>
#include <QString>

#include <memory>

namespace platform {

// A logger by subsystem and category, on QLoggingCategory ("app.brenmoralix.Keychain").
// Levels: debug (routine events, written only when asked for with a logging rule), info, error and
// fault (a fault is a broken invariant, not a passing failure).
// Each message is one line: it goes out escaped (escapedForLog), so that no value in it, whoever
// chose it (a peer's selector, a path, a reason a peer gave), can forge a line of the journal or
// drive the terminal that shows it. A line may be logged from any thread until the process ends.
class Logger {
public:
    explicit Logger(const QString& category, const QString& subsystem = QStringLiteral("app.brenmoralix"));
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void debug(const QString& message) const;
    void info(const QString& message) const;
    void error(const QString& message) const;
    void fault(const QString& message) const;

private:
    void emitLine(QtMsgType level, const QString& message) const;

    QByteArray name_; // must outlive the category, which keeps a pointer to it
    std::unique_ptr<QLoggingCategory> category_;
};

} // namespace platform
