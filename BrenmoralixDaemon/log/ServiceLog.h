#pragma once

#include "platform/clock/Scheduler.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include <sys/types.h>

// The service's own record of what it decided: one line per event, "[<UTC time>] <message>\n",
// written to standard output and appended to "daemon.log". The service runs as root, so the file
// is private to its owner (0600, created that way in one step) inside a folder that only its owner
// may change. A folder that another user owns or may write into is not trusted with the file: the
// log then goes to the fallback folder, and the echo says so once.
// The file is capped: when a line would take it past the cap it moves to "daemon.log.1" (replacing
// the older copy) and a fresh file starts.
//
// The file is kept open between lines, as long as its path still names it.
//
// Thread-safe: each call's two writes happen under one lock, so lines never interleave and appear
// in the order the lock was taken. File failures are swallowed (the standard-output copy is always
// written): a full disk must never stop the service. A line the file cannot take whole is cut back
// out of it, so a full disk never leaves half a line; the next line the file takes is preceded by
// one that says how many were lost, and why.
class ServiceLog {
public:
    struct Options {
        // Where "daemon.log" lives; the service's "Logs/Brenmoralix" folder when empty.
        QString directory;
        // Where it goes while `directory` cannot be trusted; the service's "Application
        // Support/Brenmoralix/Logs" folder when empty.
        QString fallbackDirectory;
        std::int64_t maxFileBytes = 4 * 1024 * 1024;
        // Where the copy of each line goes; standard output when null.
        std::FILE* echo = nullptr;
    };

    explicit ServiceLog(platform::Scheduler& scheduler = platform::Scheduler::shared());
    ServiceLog(platform::Scheduler& scheduler, Options options);
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    // Never fails, never throws.
    void logEvent(const QString& message);
    // From now on, the errors the platform's loggers report (a preferences file that cannot be
    // saved, for one) are written to this log as well as to standard error. Until this log ends.
    void takePlatformErrors();

    QString directory() const { return directory_; }
    QString fallbackDirectory() const { return fallbackDirectory_; }
    QString filePath() const;
    QString rotatedFilePath() const;

    // "2026-01-05T09:00:00Z": internet date-time in UTC, to the second.
    static QString timestamp(platform::WallTime time);
    // "[<timestamp>] <message>\n"; the message is kept as it is, line feeds included.
    static QString formatLine(platform::WallTime time, const QString& message);
    static QString defaultDirectory();
    static QString defaultFallbackDirectory();

private:
    void appendToFile(const QByteArray& line);
    // Appends to the file already open, rotating it when the line would take it past the cap;
    // false when there is none or it is no longer the file at its path (closed then).
    bool appendToOpenFile(const QByteArray& line);
    // Writes `line` to `fd` whole or not at all, after the note of the lines lost before it.
    void writeLine(int fd, const QByteArray& line);
    // A line that could not reach the file.
    void lose(int error);
    static bool ensureTrustedDirectory(const QString& directory);

    platform::Scheduler& scheduler_;
    const QString directory_;
    const QString fallbackDirectory_;
    const std::int64_t maxFileBytes_;
    std::FILE* const echo_;
    std::mutex mutex_;
    bool onFallback_ = false; // guarded by mutex_
    // The file open in the log's own folder, and what its path named when it was opened; guarded
    // by mutex_.
    int file_ = -1;
    QByteArray openPath_;
    dev_t openDevice_ = 0;
    ino_t openInode_ = 0;
    // Lines that did not reach the file since it last took one, and the system's reason; guarded by
    // mutex_.
    int lostLines_ = 0;
    int lostError_ = 0;
    bool takesPlatformErrors_ = false;
};
