#pragma once

#include <QSet>
#include <QString>

namespace platform::calendar {

// The calendar files that a read had to pass over (damaged, or more than a read may cost), kept on
// disk by what identifies the file's present contents, so that the next read, in this process or in
// the next run of the agent, passes over them at once until they change. A file that cannot be
// read or written is no memory: files are then tried again.
class SkippedCalendarFiles {
public:
    // At most this many files are remembered, the latest ones.
    static constexpr int kMaximumRemembered = 256;

    explicit SkippedCalendarFiles(QString path);

    bool contains(const QString& fingerprint) const;
    void remember(const QString& fingerprint);

private:
    void load() const;

    QString path_;
    mutable bool loaded_ = false;
    mutable QStringList order_;
    mutable QSet<QString> fingerprints_;
};

} // namespace platform::calendar
