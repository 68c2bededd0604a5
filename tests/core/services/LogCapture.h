#pragma once

#include <QStringList>
#include <QtGlobal>

#include <mutex>

// Collects the log lines written while it lives (the process-wide message handler).
class LogCapture {
public:
    LogCapture() {
        std::lock_guard guard(mutex());
        lines().clear();
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList captured() const {
        std::lock_guard guard(mutex());
        return lines();
    }
    bool contains(const QString& text) const { return !captured().filter(text).isEmpty(); }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        std::lock_guard guard(mutex());
        lines().append(message);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }

    QtMessageHandler previous_ = nullptr;
};

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
