/*
 * Remembers fingerprints in a set for lookup and a list for age, filled from the record at the
 * first call that needs them and written back whole when one is added. Around a read,
 * startReading() and finishedReading() create and remove a mark named after the process; load()
 * turns the marks of ended processes into remembered fingerprints. Nothing here locks, and const
 * calls change the members too, so callers must keep calls on one object from overlapping.
 */
#include "platform/calendar/SkippedCalendarFiles.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>

#include <signal.h>
#include <unistd.h>

namespace platform::calendar {

SkippedCalendarFiles::SkippedCalendarFiles(QString path) : path_(std::move(path)) {}

QString SkippedCalendarFiles::markPath(qint64 pid) const {
    return path_ + QStringLiteral(".reading.%1").arg(pid);
}

void SkippedCalendarFiles::load() const {
    if (loaded_)
        return;
    // Set before the work, so a record that can't be opened isn't tried again by this object.
    loaded_ = true;
    if (path_.isEmpty())
        return;
    QFile file(path_);
    if (file.open(QIODevice::ReadOnly)) {
        // One fingerprint a line; a record far larger than the list it holds is not ours.
        const QByteArray contents = file.read(kMaximumRemembered * 128);
        for (const QByteArray& line : contents.split('\n'))
            add(QString::fromLatin1(line.trimmed()));
    }
    // The files readers were stopped in: each reader marks its own, and one still running is left be.
    const QFileInfo record(path_);
    const QString prefix = record.fileName() + QStringLiteral(".reading.");
    bool added = false;
    const QStringList marks = QDir(record.absolutePath()).entryList({prefix + u'*'}, QDir::Files | QDir::Hidden);
    for (const QString& name : marks.mid(0, kMaximumRemembered)) {
        bool isNumber = false;
        const qint64 pid = name.mid(prefix.size()).toLongLong(&isNumber);
        // Signal 0 delivers nothing and only tests whether the process exists; EPERM means that it
        // does but belongs to another user. The mark of this process is left alone as well.
        if (!isNumber || pid <= 0 || pid == qint64(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno == EPERM)
            continue;
        QFile mark(markPath(pid));
        if (mark.open(QIODevice::ReadOnly)) {
            const QString stopped = QString::fromLatin1(mark.read(128).trimmed());
            // Checked before add(), after which the set would always contain it.
            added = added || (!stopped.isEmpty() && !fingerprints_.contains(stopped));
            add(stopped);
        }
        QFile::remove(markPath(pid));
    }
    if (added)
        save();
}

void SkippedCalendarFiles::add(const QString& fingerprint) const {
    if (fingerprint.isEmpty() || fingerprints_.contains(fingerprint))
        return;
    fingerprints_.insert(fingerprint);
    order_.append(fingerprint);
    // The 257th entry pushes out the oldest, from list and set alike, so both keep the same
    // entries.
    while (order_.size() > kMaximumRemembered)
        fingerprints_.remove(order_.takeFirst());
}

void SkippedCalendarFiles::save() const {
    if (path_.isEmpty() || !paths::ensureDir(QFileInfo(path_).absolutePath()))
        return;
    // QSaveFile replaces the record only at commit(), so a failed write leaves the old one whole.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(order_.join(u'\n').toLatin1() + '\n');
    file.commit();
}

bool SkippedCalendarFiles::contains(const QString& fingerprint) const {
    load();
    return fingerprints_.contains(fingerprint);
}

void SkippedCalendarFiles::remember(const QString& fingerprint) {
    load();
    if (fingerprints_.contains(fingerprint))
        return;
    add(fingerprint);
    save();
}

void SkippedCalendarFiles::startReading(const QString& fingerprint) {
    load();
    if (path_.isEmpty() || !paths::ensureDir(QFileInfo(path_).absolutePath()))
        return;
    QFile mark(markPath(::getpid()));
    // A process has one mark, so starting a second file overwrites the first one's fingerprint.
    if (mark.open(QIODevice::WriteOnly | QIODevice::Truncate))
        mark.write(fingerprint.toLatin1() + '\n');
}

// Needed after a read that fails in the ordinary way too, or its file counts as skipped once this
// process has ended.
void SkippedCalendarFiles::finishedReading() {
    if (!path_.isEmpty())
        QFile::remove(markPath(::getpid()));
}

} // namespace platform::calendar
