#include "core/model/CalendarContextManager.h"
#include "core/model/ChargeScheduleManager.h"
#include "platform/calendar/ICalendarFolderStore.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <malloc.h>

#include <dirent.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono;
using platform::calendar::CalendarLocation;
using platform::calendar::ICalendarFolderStore;

// One evaluation over 50 rules, none of which holds now, so every rule is looked at.
void BM_RuleEvaluationOver50Rules(benchmark::State& state) {
    platform::ManualScheduler scheduler; // Monday 09:00 UTC
    ChargeScheduleManager manager(scheduler, std::make_shared<platform::MemoryPreferences>(),
                                  QTimeZone("Europe/Berlin"));
    for (int n = 0; n < 50; ++n)
        manager.addRule(ChargeScheduleRule{QUuid::createUuid(),
                                           QStringLiteral("rule %1").arg(n),
                                           {1, 7}, // weekends only
                                           n % 24,
                                           (n + 5) % 24,
                                           60 + n % 40,
                                           std::nullopt,
                                           true});
    const platform::WallTime now = scheduler.wallNow();
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.resolvedActiveRule(now));
    if (manager.resolvedActiveRule(now))
        state.SkipWithError("a rule held");
}
BENCHMARK(BM_RuleEvaluationOver50Rules);

// A calendar folder of 5,000 event files spread over a year around now, one in five recurring
// (daily or weekly, some with an end), in a few calendars.
class CalendarFolder {
public:
    explicit CalendarFolder(platform::WallTime now) {
        location_.eventsDir = dir_.filePath(QStringLiteral("Calendars"));
        location_.accessPreferencesFile = dir_.filePath(QStringLiteral("access.json"));
        location_.skippedFilesRecord = dir_.filePath(QStringLiteral("skipped"));
        const qint64 nowSeconds = duration_cast<seconds>(now.time_since_epoch()).count();
        const QStringList calendars{QStringLiteral("work"), QStringLiteral("home"), QStringLiteral("travel")};
        for (int n = 0; n < 5000; ++n) {
            const qint64 start = nowSeconds - 182LL * 86400 + static_cast<qint64>(n) * 365 * 86400 / 5000;
            const QString stamp =
                QDateTime::fromSecsSinceEpoch(start, QTimeZone::utc()).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
            QByteArray body = "UID:event-" + QByteArray::number(n) + "\r\nDTSTART:" + stamp.toLatin1() +
                              "\r\nDURATION:PT1H\r\nSUMMARY:" + (n % 7 == 0 ? "Flight " : "Meeting ") +
                              QByteArray::number(n) + "\r\nLOCATION:Room " + QByteArray::number(n % 40) + "\r\n";
            if (n % 5 == 0)
                body += n % 10 == 0 ? "RRULE:FREQ=WEEKLY\r\n" : "RRULE:FREQ=DAILY;COUNT=30\r\n";
            const QString folder = QDir(location_.eventsDir).filePath(calendars[n % 3]);
            QDir().mkpath(folder);
            QFile file(QDir(folder).filePath(QStringLiteral("event-%1.ics").arg(n)));
            file.open(QIODevice::WriteOnly);
            file.write("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\n" + body +
                       "END:VEVENT\r\nEND:VCALENDAR\r\n");
        }
    }
    const CalendarLocation& location() const { return location_; }

private:
    QTemporaryDir dir_;
    CalendarLocation location_;
};

std::unique_ptr<CalendarContextManager> harvester(platform::Scheduler& scheduler,
                                                  std::shared_ptr<ICalendarFolderStore> store) {
    return std::make_unique<CalendarContextManager>(scheduler, std::make_shared<platform::MemoryPreferences>(),
                                                    std::move(store), nullptr);
}

// The heap in use, in bytes, as the allocator counts it.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The service's 48-hour harvest over the folder, with the files parsed already (every harvest
// after the first, while the files do not change).
void BM_HarvestOf5000EventFolder(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    const CalendarFolder folder(scheduler.wallNow());
    const std::size_t heapBefore = heapInUse();
    auto store = std::make_shared<ICalendarFolderStore>(folder.location(), QTimeZone("Europe/Berlin"), scheduler);
    store->requestFullAccess();
    const auto manager = harvester(scheduler, store);
    std::size_t found = manager->harvestCandidates(48)->candidates.size();
    // What the store and the manager hold once the first harvest is over, per event of the folder.
    const double heapPerEvent = double(heapInUse() - heapBefore) / 5000;
    for (auto _ : state)
        benchmark::DoNotOptimize(found = manager->harvestCandidates(48)->candidates.size());
    state.counters["candidates"] = static_cast<double>(found);
    // What the store keeps between harvests: the events of the next harvest's window and a margin.
    state.counters["kept_events"] = static_cast<double>(store->keptEventCount());
    state.counters["heap_per_event_bytes"] = heapPerEvent;
}
BENCHMARK(BM_HarvestOf5000EventFolder)->Unit(benchmark::kMillisecond);

// The service's cadence: a harvest every 600 s of the clock, through a week, so that events and
// occurrences come into view and their files are read again.
void BM_HarvestEvery600sOf5000EventFolder(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    const CalendarFolder folder(scheduler.wallNow());
    auto store = std::make_shared<ICalendarFolderStore>(folder.location(), QTimeZone("Europe/Berlin"), scheduler);
    store->requestFullAccess();
    const auto manager = harvester(scheduler, store);
    manager->harvestCandidates(48);
    std::size_t found = 0;
    std::size_t mostKept = 0;
    for (auto _ : state) {
        scheduler.advance(seconds(600));
        benchmark::DoNotOptimize(found = manager->harvestCandidates(48)->candidates.size());
        mostKept = std::max(mostKept, store->keptEventCount());
    }
    state.counters["candidates"] = static_cast<double>(found);
    state.counters["most_kept_events"] = static_cast<double>(mostKept);
}
BENCHMARK(BM_HarvestEvery600sOf5000EventFolder)->Unit(benchmark::kMillisecond)->Iterations(1008);

// The floor of a harvest that notices a changed file: listing the folder and looking at each file's
// status, as a read does before it knows which files it may take from memory.
void BM_StatusOf5000EventFolderFloor(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    const CalendarFolder folder(scheduler.wallNow());
    std::size_t files = 0;
    for (auto _ : state) {
        files = 0;
        QDirIterator calendars(folder.location().eventsDir, QDir::Dirs | QDir::NoDotAndDotDot);
        while (calendars.hasNext()) {
            const QByteArray path = QFile::encodeName(calendars.next());
            DIR* directory = ::opendir(path.constData());
            while (const dirent* entry = directory ? ::readdir(directory) : nullptr) {
                struct stat status {};
                if (entry->d_name[0] != '.' && ::fstatat(::dirfd(directory), entry->d_name, &status, 0) == 0)
                    ++files;
            }
            if (directory)
                ::closedir(directory);
        }
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_StatusOf5000EventFolderFloor)->Unit(benchmark::kMillisecond);

// The first harvest after start: every file read and parsed.
void BM_FirstHarvestOf5000EventFolder(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    const CalendarFolder folder(scheduler.wallNow());
    std::size_t found = 0;
    std::vector<std::shared_ptr<ICalendarFolderStore>> stores; // freed after the timing
    for (auto _ : state) {
        auto store = std::make_shared<ICalendarFolderStore>(folder.location(), QTimeZone("Europe/Berlin"), scheduler);
        store->requestFullAccess();
        found = harvester(scheduler, store)->harvestCandidates(48)->candidates.size();
        stores.push_back(std::move(store));
    }
    state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_FirstHarvestOf5000EventFolder)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
