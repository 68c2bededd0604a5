#include "platform/calendar/SkippedCalendarFiles.h"

#include "platform/paths/Paths.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace platform::calendar {

SkippedCalendarFiles::SkippedCalendarFiles(QString path) : path_(std::move(path)) {}

void SkippedCalendarFiles::load() const {
    if (loaded_)
        return;
    loaded_ = true;
    QFile file(path_);
    if (path_.isEmpty() || !file.open(QIODevice::ReadOnly))
        return;
    // One fingerprint a line; a record far larger than the list it holds is not ours.
    const QByteArray contents = file.read(kMaximumRemembered * 128);
    for (const QByteArray& line : contents.split('\n')) {
        const QString fingerprint = QString::fromLatin1(line.trimmed());
        if (!fingerprint.isEmpty() && !fingerprints_.contains(fingerprint)) {
            fingerprints_.insert(fingerprint);
            order_.append(fingerprint);
        }
    }
}

bool SkippedCalendarFiles::contains(const QString& fingerprint) const {
    load();
    return fingerprints_.contains(fingerprint);
}

void SkippedCalendarFiles::remember(const QString& fingerprint) {
    load();
    if (fingerprints_.contains(fingerprint))
        return;
    fingerprints_.insert(fingerprint);
    order_.append(fingerprint);
    while (order_.size() > kMaximumRemembered)
        fingerprints_.remove(order_.takeFirst());
    if (path_.isEmpty() || !paths::ensureDir(QFileInfo(path_).absolutePath()))
        return;
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(order_.join(u'\n').toLatin1() + '\n');
    file.commit();
}

} // namespace platform::calendar
