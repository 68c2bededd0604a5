#include "core/services/AnalyticsStore.h"

#include "platform/fs/AtomicFile.h"
#include "platform/log/Logger.h"
#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <atomic>
#include <cmath>
#include <mutex>

using namespace platform;

namespace {

// Far above a full history (a thousand samples of a few dozen bytes), far below trouble.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;
constexpr Duration kKeepAfter = std::chrono::seconds(300);
constexpr double kKeepAfterMove = 5.0;
// Seconds between 1970-01-01 and 2001-01-01, the epoch of the file's timestamps.
constexpr std::int64_t kMicroseconds1970To2001 = 978307200LL * 1000000;

// Samples carry whole microseconds, which a double of seconds since 2001 holds exactly, so a
// sample written and read back keeps its timestamp.
WallTime toMicroseconds(WallTime time) {
    return std::chrono::floor<std::chrono::microseconds>(time);
}

double secondsSince2001(WallTime time) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    return double(us - kMicroseconds1970To2001) / 1e6;
}

std::optional<WallTime> fromSecondsSince2001(double seconds) {
    // About ±290 years around 2001: beyond that no clock value can hold the date.
    if (!std::isfinite(seconds) || std::abs(seconds) > 9e9)
        return std::nullopt;
    const auto us = std::llround(seconds * 1e6) + kMicroseconds1970To2001;
    return WallTime(std::chrono::microseconds(us));
}

void appendNumber(QByteArray& out, double value) {
    // The shortest text that reads back as the same double. Samples are finite by construction.
    out += QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

void appendString(QByteArray& out, const QString& text) {
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '"' || u == '\\')
            escaped += QLatin1Char('\\');
        if (u < 0x20)
            escaped += QString::asprintf("\\u%04x", unsigned(u));
        else
            escaped += c;
    }
    out += '"';
    out += escaped.toUtf8();
    out += '"';
}

// The file in the JSON encoder's compact form, written directly: a full history is rewritten after
// every kept sample, so this runs often.
QByteArray encode(const QList<KXHistorySnapshot>& history) {
    QByteArray out;
    out.reserve(history.size() * 96 + 2);
    out += '[';
    for (qsizetype i = 0; i < history.size(); ++i) {
        const KXHistorySnapshot& sample = history[i];
        if (i > 0)
            out += ',';
        out += "{\"t\":";
        appendNumber(out, secondsSince2001(sample.timestamp));
        out += ",\"p\":";
        appendNumber(out, sample.percentage);
        out += ",\"h\":";
        appendNumber(out, sample.health);
        out += ",\"s\":";
        appendString(out, sample.thermalState);
        out += sample.isCharging ? ",\"c\":true,\"tp\":" : ",\"c\":false,\"tp\":";
        appendNumber(out, sample.temperature);
        out += '}';
    }
    out += ']';
    return out;
}

// The samples of a history file; nothing when it is not one (not a JSON array, an object without
// one of the required keys, or a value of the wrong type).
std::optional<QList<KXHistorySnapshot>> decode(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QList<KXHistorySnapshot> history;
    const QJsonArray array = document.array();
    history.reserve(array.size());
    for (const QJsonValue& value : array) {
        if (!value.isObject())
            return std::nullopt;
        const QJsonObject object = value.toObject();
        const QJsonValue t = object.value(QLatin1String("t"));
        const QJsonValue p = object.value(QLatin1String("p"));
        const QJsonValue h = object.value(QLatin1String("h"));
        const QJsonValue s = object.value(QLatin1String("s"));
        const QJsonValue c = object.value(QLatin1String("c"));
        const QJsonValue tp = object.value(QLatin1String("tp"));
        if (!t.isDouble() || !p.isDouble() || !h.isDouble() || !s.isString() || !c.isBool())
            return std::nullopt;
        if (!tp.isUndefined() && !tp.isNull() && !tp.isDouble())
            return std::nullopt;
        const std::optional<WallTime> timestamp = fromSecondsSince2001(t.toDouble());
        if (!timestamp)
            return std::nullopt;
        history.append(KXHistorySnapshot{*timestamp, p.toDouble(), h.toDouble(), s.toString(), c.toBool(),
                                         tp.isDouble() ? tp.toDouble() : 0.0});
    }
    return history;
}

// True when `next` says nothing new after `last`.
bool isRedundant(const KXHistorySnapshot& last, const KXHistorySnapshot& next) {
    return next.isCharging == last.isCharging && next.timestamp - last.timestamp < kKeepAfter &&
           std::abs(next.percentage - last.percentage) < kKeepAfterMove;
}

} // namespace

// What the store's work needs. The store holds it; the queue's work and what it hands to the main
// queue reach it by weak reference. It does not hold the queue: work that holds the state while it
// runs then never holds the queue, so letting the queue go (first, in the store's destructor)
// waits for it.
struct AnalyticsStore::State {
    State(AnalyticsStore* owner, QString path, Scheduler& scheduler, SerialQueue& queue)
        : owner(owner), filePath(std::move(path)), scheduler(scheduler), queue(queue) {}

    AnalyticsStore* owner; // main queue only; null once the store is gone
    const QString filePath;
    Scheduler& scheduler;
    // The store's, which outlives every piece of work it runs and lets it go before this state.
    SerialQueue& queue;
    Logger log{QStringLiteral("AnalyticsStore")};

    mutable std::mutex mutex;
    QList<KXHistorySnapshot> history;
    std::atomic<bool> refusedLastSample{false}; // the queue until `loaded`, then the main queue
    // Main queue: the stored history is in. From then on a sample recorded on the main queue is
    // taken there at once; before, it goes behind the load.
    bool loaded = false;
    // Kept samples appended (main queue), and the latest of them whose history a save has written
    // (the queue, then the destructor): behind, the destructor writes the history itself.
    std::uint64_t appended = 0;
    std::atomic<std::uint64_t> saved{0};

    void load(const std::weak_ptr<State>& weak);
    // Trims a loaded history longer than the cap to its newest samples; on the queue.
    void keepNewestAfterLoad(QList<KXHistorySnapshot>& loaded);
    // Checks and stamps a sample; nothing when it is refused.
    std::optional<KXHistorySnapshot> sampleOf(double percentage, const QString& thermalState, bool isCharging,
                                              double health, double temperature);
    void append(const KXHistorySnapshot& sample, const std::weak_ptr<State>& weak);
    bool save(const QList<KXHistorySnapshot>& snapshot);
    void announce() const {
        if (owner)
            emit owner->historyChanged();
    }
};

void AnalyticsStore::State::load(const std::weak_ptr<State>& weak) {
    const fs::ReadResult read = fs::readRegularFile(filePath, kMaxFileBytes);
    if (read.status == fs::ReadResult::Status::Missing)
        return;
    if (read.status == fs::ReadResult::Status::Failed) {
        log.error(QStringLiteral("History file %1 cannot be read: %2").arg(filePath, read.error));
        return;
    }
    // A folder, link or oversized file where the history belongs is moved aside like a damaged
    // one: left in place, it would make every later save fail.
    std::optional<QList<KXHistorySnapshot>> loaded =
        read.status == fs::ReadResult::Status::Read ? decode(read.contents) : std::nullopt;
    if (!loaded) {
        // Keep the damaged file for inspection instead of overwriting it with the next save.
        const fs::MoveAsideResult moved = fs::moveAside(filePath, scheduler.wallNow());
        if (moved.movedTo)
            log.error(QStringLiteral("History file %1 is not readable history; kept as %2, starting empty")
                          .arg(filePath, *moved.movedTo));
        else
            log.error(QStringLiteral("History file %1 is not readable history and could not be moved aside: %2")
                          .arg(filePath, moved.error));
        return;
    }
    if (loaded->size() > kMaximumSamples)
        keepNewestAfterLoad(*loaded);
    scheduler.post([weak, history = std::move(*loaded)] {
        const auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard guard(self->mutex);
            self->history = history;
        }
        self->announce();
    });
}

void AnalyticsStore::State::keepNewestAfterLoad(QList<KXHistorySnapshot>& loaded) {
    // Left whole, a longer file would never shrink (each kept sample drops one) and every kept
    // sample would rewrite all of it. The file as it was is kept beside, so nothing is lost, and
    // the capped history takes its place at once.
    const qsizetype held = loaded.size();
    loaded.remove(0, held - kMaximumSamples);
    const fs::MoveAsideResult moved = fs::moveAside(filePath, scheduler.wallNow(), QStringLiteral("uncapped"));
    if (!moved.movedTo) {
        log.error(QStringLiteral("History file %1 holds %2 samples; its oldest %3 go at the next save, as it could "
                                 "not be kept aside: %4")
                      .arg(filePath)
                      .arg(held)
                      .arg(held - kMaximumSamples)
                      .arg(moved.error));
        return;
    }
    log.info(QStringLiteral("History file %1 held %2 samples; kept whole as %3, the newest %4 loaded")
                 .arg(filePath)
                 .arg(held)
                 .arg(*moved.movedTo)
                 .arg(kMaximumSamples));
    save(loaded);
}

void AnalyticsStore::State::append(const KXHistorySnapshot& sample, const std::weak_ptr<State>& weak) {
    QList<KXHistorySnapshot> snapshot;
    {
        std::lock_guard guard(mutex);
        if (!history.isEmpty() && isRedundant(history.last(), sample))
            return;
        history.append(sample);
        if (history.size() > kMaximumSamples)
            history.removeFirst();
        snapshot = history;
    }
    const std::uint64_t generation = ++appended;
    announce();
    queue.async([weak, generation, snapshot = std::move(snapshot)] {
        const auto self = weak.lock();
        if (self && self->save(snapshot))
            self->saved = generation;
    });
}

bool AnalyticsStore::State::save(const QList<KXHistorySnapshot>& snapshot) {
    const fs::WriteResult written = fs::writeAtomically(filePath, encode(snapshot), 0644);
    if (!written)
        log.error(QStringLiteral("History not saved: %1").arg(written.error));
    return bool(written);
}

namespace {

// The shared store's place. Never destroyed itself: without a `SharedLifetime` the store lives
// for the process and is not taken down by the static destruction, after the application object.
struct SharedSlot {
    std::mutex mutex;
    std::unique_ptr<AnalyticsStore> store;
};
SharedSlot& sharedSlot() {
    static SharedSlot* const slot = new SharedSlot;
    return *slot;
}

} // namespace

AnalyticsStore& AnalyticsStore::shared() {
    SharedSlot& slot = sharedSlot();
    std::lock_guard guard(slot.mutex);
    if (!slot.store)
        slot.store = std::make_unique<AnalyticsStore>();
    return *slot.store;
}

AnalyticsStore::SharedLifetime::~SharedLifetime() {
    std::unique_ptr<AnalyticsStore> store;
    {
        SharedSlot& slot = sharedSlot();
        std::lock_guard guard(slot.mutex);
        store = std::move(slot.store);
    }
    // Taken down unlocked: its destructor waits for the queue's running work.
    store.reset();
}

QString AnalyticsStore::defaultFilePath() {
    const QString support = paths::applicationSupportDir(paths::Domain::Service);
    if (!support.isEmpty()) {
        const QString folder = QDir::cleanPath(support + QStringLiteral("/Brenmoralix"));
        if (paths::ensureDir(folder))
            return folder + QStringLiteral("/history.json");
    }
    // Without a usable Application Support folder the history still survives a restart here.
    const QString temporary = paths::temporaryDir();
    paths::ensureDir(temporary);
    return QDir::cleanPath(temporary + QStringLiteral("/brenmoralix_history.json"));
}

AnalyticsStore::AnalyticsStore(std::optional<QString> filePath, Scheduler& scheduler)
    // Only a store without a file of its own looks for (and creates) the default folder.
    : queue_(scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.analytics"))),
      state_(std::make_shared<State>(this, filePath ? *filePath : defaultFilePath(), scheduler, *queue_)) {
    std::weak_ptr<State> weak = state_;
    queue_->async([weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->load(weak);
        // Behind the loaded history, if any, on the main queue.
        self->scheduler.post([weak] {
            if (const auto me = weak.lock())
                me->loaded = true;
        });
    });
}

AnalyticsStore::~AnalyticsStore() {
    Q_ASSERT(!queue_->isCurrent());
    state_->owner = nullptr;
    // The queue goes first, and this store holds it alone: the load or save it runs ends while the
    // state still exists, and what is still queued never runs. What the running work hands to the
    // main queue finds the state gone.
    queue_.reset();
    // A kept sample whose save the queue had not written: the history as it stands goes to disk
    // here, the only file work left (history changes on the main queue alone, which this is).
    if (state_->saved < state_->appended) {
        QList<KXHistorySnapshot> snapshot;
        {
            std::lock_guard guard(state_->mutex);
            snapshot = state_->history;
        }
        state_->save(snapshot);
    }
    state_.reset();
}

std::optional<KXHistorySnapshot> AnalyticsStore::State::sampleOf(double percentage, const QString& thermalState,
                                                                 bool isCharging, double health, double temperature) {
    if (!std::isfinite(percentage) || !std::isfinite(health) || !std::isfinite(temperature)) {
        // One line per run of bad readings, not one per reading.
        if (!refusedLastSample)
            log.error(QStringLiteral("History sample refused: percentage %1, health %2, temperature %3")
                          .arg(percentage)
                          .arg(health)
                          .arg(temperature));
        refusedLastSample = true;
        return std::nullopt;
    }
    refusedLastSample = false;
    return KXHistorySnapshot{
        toMicroseconds(scheduler.wallNow()), percentage, health, thermalState, isCharging, temperature};
}

void AnalyticsStore::record(double percentage, const QString& thermalState, bool isCharging, double health,
                            double temperature) {
    std::weak_ptr<State> weak = state_;
    if (state_->scheduler.isMainQueue() && state_->loaded) {
        // The usual case, every reading: taken here, so a sample that says nothing new wakes no
        // other thread; only a save goes to the store's queue.
        if (const auto sample = state_->sampleOf(percentage, thermalState, isCharging, health, temperature))
            state_->append(*sample, weak);
        return;
    }
    queue_->async([weak, percentage, thermalState, isCharging, health, temperature] {
        const auto self = weak.lock();
        if (!self)
            return;
        const auto sample = self->sampleOf(percentage, thermalState, isCharging, health, temperature);
        if (!sample)
            return;
        self->scheduler.post([weak, sample = *sample] {
            if (const auto me = weak.lock())
                me->append(sample, weak);
        });
    });
}

QList<KXHistorySnapshot> AnalyticsStore::getHistory() const {
    std::lock_guard guard(state_->mutex);
    return state_->history;
}

QString AnalyticsStore::filePath() const {
    return state_->filePath;
}
