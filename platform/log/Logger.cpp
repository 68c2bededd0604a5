#include "platform/log/Logger.h"

#include "platform/fs/WriteAll.h"
#include "platform/text/TextForms.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace platform {

namespace {

// Qt's message output reads statics of its own (the message pattern), which the process destroys
// as it exits, while threads that serve clients may still be logging: a client that goes away as
// the process ends is said on its connection's thread. From the moment the process begins to exit,
// lines go straight to standard error instead, in the form Qt gives them, and the exit waits for
// the lines already on their way through Qt.
class ExitGate {
public:
    static ExitGate& shared() {
        static ExitGate* const gate = [] {
            auto* const made = new ExitGate; // never destroyed: threads may log to the very end
            // Made first, the message pattern is destroyed after the gate closes: exit handlers
            // and static destructors run in the reverse order of their registration.
            (void)qFormatLogMessage(QtInfoMsg, QMessageLogContext(), QString());
            std::atexit([] { shared().close(); });
            return made;
        }();
        return *gate;
    }

    // True while Qt's output may be used; `leave()` must follow.
    bool enter() {
        inQt_.fetch_add(1);
        if (!exiting_.load())
            return true;
        leave();
        return false;
    }
    void leave() { inQt_.fetch_sub(1); }

private:
    void close() {
        exiting_.store(true);
        // A line held up in Qt's output (a full pipe nobody reads) must not keep the process from
        // ending: past the bound the exit goes on.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (inQt_.load() > 0 && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();
    }

    // Sequentially consistent: a line either sees the gate closed, or is waited for.
    std::atomic<bool> exiting_{false};
    std::atomic<int> inQt_{0};
};

void writeToStandardError(const QByteArray& category, const QString& line) {
    fs::writeAll(STDERR_FILENO, category + ": " + line.toUtf8() + '\n');
}

} // namespace

Logger::Logger(const QString& category, const QString& subsystem)
    : name_((subsystem + QLatin1Char('.') + category).toUtf8()),
      category_(std::make_unique<QLoggingCategory>(name_.constData(), QtInfoMsg)) {
    ExitGate::shared(); // before any thread can log
}

void Logger::debug(const QString& message) const {
    emitLine(QtDebugMsg, message);
}

void Logger::info(const QString& message) const {
    emitLine(QtInfoMsg, message);
}

void Logger::error(const QString& message) const {
    emitLine(QtWarningMsg, message);
}

void Logger::fault(const QString& message) const {
    emitLine(QtCriticalMsg, message);
}

void Logger::emitLine(QtMsgType level, const QString& message) const {
    if (!category_->isEnabled(level))
        return;
    const QString line = escapedForLog(message);
    ExitGate& gate = ExitGate::shared();
    if (!gate.enter()) {
        writeToStandardError(name_, line);
        return;
    }
    switch (level) {
    case QtDebugMsg:
        qCDebug(*category_).noquote() << line;
        break;
    case QtInfoMsg:
        qCInfo(*category_).noquote() << line;
        break;
    case QtWarningMsg:
        qCWarning(*category_).noquote() << line;
        break;
    default:
        qCCritical(*category_).noquote() << line;
        break;
    }
    gate.leave();
}

} // namespace platform
