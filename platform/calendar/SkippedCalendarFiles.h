#pragma once

#include <QSet>
#include <QString>

namespace platform::calendar {

// The calendar files that a read had to pass over (damaged, or more than a read may cost), kept on
// disk by what identifies the file's present contents, so that the next read, in this process or in
// the next run of the agent, passes over them at once until they change. A file that cannot be
// read or written is no memory: files are then tried again. A file whose read was stopped part-way
// (the reader's mark beside the record, left by a process that has ended) counts as skipped.
class SkippedCalendarFiles {
public:
    // At most this many files are remembered, the latest ones.
    static constexpr int kMaximumRemembered = 256;

    explicit SkippedCalendarFiles(QString path);

    bool contains(const QString& fingerprint) const;
    void remember(const QString& fingerprint);
    // Marks the file of `fingerprint` as being read until finishedReading(). A reader stopped in
    // between (its time or its memory ran out) leaves the mark behind, and the next load remembers
    // that file: a file that costs more than a reader may spend is then not paid for again.
    void startReading(const QString& fingerprint);
    void finishedReading();

private:
    void load() const;
    void add(const QString& fingerprint) const;
    void save() const;
    // The mark of the reader of process `pid`.
    QString markPath(qint64 pid) const;

    QString path_;
    mutable bool loaded_ = false;
    mutable QStringList order_;
    mutable QSet<QString> fingerprints_;
};

} // namespace platform::calendar
