#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The service's battery history: at most 1000 samples, oldest first, kept in "history.json".
// A sample is kept only when it says something new: the charging flag changed, the charge moved
// by 5 points or more, or 300 s passed since the last kept sample. Each kept sample rewrites the
// file as a whole, off the main queue. A longer file (written by hand, or by an older version) is
// loaded as its newest 1000 samples and kept whole beside as "<name>.uncapped-<UTC time>".
//
// Destroyed (on the main queue), it waits for the file work its queue is running and drops what is
// still queued; the history it holds is then on disk, its last kept sample's save written by the
// destructor itself when the queue had not got to it. Nothing of the store runs afterwards.
class AnalyticsStore : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaximumSamples = 1000;

    // The process's store, made on first use in the service's Application Support folder. It lives
    // until the `SharedLifetime` held by the program's main ends, or else for the process (a save
    // still queued at exit is then lost).
    static AnalyticsStore& shared();

    // Held by the program's main, declared after the application object and before everything
    // that records into the shared store: when it ends, the shared store, if one was made, is
    // taken down there, so its last kept sample is on disk before the program ends. A use after
    // that makes a new store.
    class SharedLifetime {
    public:
        SharedLifetime() = default;
        ~SharedLifetime();
        SharedLifetime(const SharedLifetime&) = delete;
        SharedLifetime& operator=(const SharedLifetime&) = delete;
    };

    // `filePath` is used as given; without one the store lives in the service's Application
    // Support folder, or in the temporary folder when that folder cannot be had. The file is
    // loaded asynchronously; samples recorded meanwhile are compared with the loaded ones.
    explicit AnalyticsStore(std::optional<QString> filePath = std::nullopt,
                            platform::Scheduler& scheduler = platform::Scheduler::shared());
    ~AnalyticsStore() override;

    // Offers one sample, stamped now; returns at once. A sample with a value that is not a finite
    // number is refused, so it can never block later saves.
    void record(double percentage, const QString& thermalState, bool isCharging, double health, double temperature);

    // A copy of the history, oldest first. Safe from any thread.
    QList<KXHistorySnapshot> getHistory() const;
    QList<KXHistorySnapshot> history() const { return getHistory(); }

    QString filePath() const;

    // Where the store lives when no path is given.
    static QString defaultFilePath();

signals:
    // After every change of the history, on the main queue.
    void historyChanged();

private:
    struct State;
    // Held alone, apart from the state its work reaches by weak reference, and let go first: that
    // waits for the work it runs and drops the rest.
    std::shared_ptr<platform::SerialQueue> queue_;
    std::shared_ptr<State> state_;
};
