#pragma once

#include "platform/clock/Scheduler.h"

#include <QByteArray>
#include <QString>

#include <optional>

#include <sys/types.h>

// Files that must survive a crash or a power cut whole: either the old content or the new one is on
// disk, never a mix. Preferences, the keychain store and the history store all write through here.
namespace platform::fs {

struct WriteResult {
    bool ok = false;
    // Why the write failed, naming the file and the system's reason; empty on success.
    QString error;

    explicit operator bool() const { return ok; }
};

// Replaces the file at `path` with `contents`: writes a temporary file in the same folder, flushes
// it to the disk, gives it `mode` (exactly, whatever the umask), renames it over `path` and flushes
// the folder. On failure the temporary file is removed and `path` keeps its previous content.
// The folder must exist.
WriteResult writeAtomically(const QString& path, const QByteArray& contents, mode_t mode = 0600);

struct MoveAsideResult {
    // Where the file now is; no value when it could not be moved (see `error`).
    std::optional<QString> movedTo;
    QString error;
};

// Keeps a file that could not be read by renaming it to "<name>.<why>-<UTC time>" beside itself
// ("corrupt" unless told why), so that a fresh start does not destroy it. An earlier copy of the
// same name is never replaced: a counter is added instead ("...Z-2").
MoveAsideResult moveAside(const QString& path, WallTime now = Scheduler::shared().wallNow(),
                          const QString& why = QStringLiteral("corrupt"));

struct ReadResult {
    enum class Status {
        Read,       // `contents` holds the whole file
        Missing,    // nothing at the path
        NotRegular, // a link, folder, pipe or device where a file should be
        TooLarge,   // larger than the caller allowed
        Failed,     // it could not be read (see `error`)
    };
    Status status = Status::Failed;
    QByteArray contents;
    QString error;
};

// Reads the whole of the regular file at `path`, of at most `maxBytes`. A link is not followed and
// a pipe or device in the file's place is not waited on: a file planted in a data folder cannot
// lead a privileged reader elsewhere or hold it up.
ReadResult readRegularFile(const QString& path, qint64 maxBytes);

} // namespace platform::fs
