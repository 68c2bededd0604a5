/*
 * Redirects Qt's log output into a buffer so that tests can search it, and puts the former handler
 * back on destruction. Qt takes a plain function pointer as handler, so the buffer, the levels and
 * their mutex are static and shared by all instances; a new capture empties them. Use one capture
 * at a time.
 */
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
        levels().clear();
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
    // Whether a line holding `text` was written at `level`.
    bool contains(const QString& text, QtMsgType level) const {
        // Reads the lists directly: captured() would lock the same non-recursive mutex again and
        // hang.
        std::lock_guard guard(mutex());
        for (qsizetype i = 0; i < lines().size(); ++i)
            if (levels().at(i) == level && lines().at(i).contains(text))
                return true;
        return false;
    }

private:
    static void handle(QtMsgType level, const QMessageLogContext&, const QString& message) {
        // Both appends happen under one lock, so index i means the same message in both lists.
        std::lock_guard guard(mutex());
        lines().append(message);
        levels().append(level);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }

    static QList<QtMsgType>& levels() {
        static QList<QtMsgType> l;
        return l;
    }

    QtMessageHandler previous_ = nullptr;
};

#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
