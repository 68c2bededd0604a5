/*
 * Reads, writes and explains macOS's charge limit by running command-line tools and picking
 * numbers out of the text they print. The limit reads, the restore and the override check parse
 * the same battlimit text, while a write goes to pmset first and then to the console user's
 * preferences. The first write captures the limit it replaces; the restore later weighs that
 * against the last written value and what pmset reports now. The caches and remembered limits have
 * no lock, so calls belong on the scheduler's main queue.
 */
#include "BrenmoralixDaemon/adapters/NativeChargeLimitManager.h"

#include "BrenmoralixDaemon/adapters/SystemTool.h"
#include "platform/log/Logger.h"

#include <QRegularExpression>

#include <limits>

namespace {

const QRegularExpression& socLimitPattern() {
    // The key must be followed by whitespace and digits: "chargeSocLimitSoc 80" captures "80". The
    // pattern is compiled once and shared by later calls.
    static const QRegularExpression pattern(QStringLiteral(R"(chargeSocLimitSoc\s+(\d+))"));
    return pattern;
}

// A whole decimal number (an optional sign, then ASCII digits) within [low, high]; none otherwise.
std::optional<long long> decimalWithin(QStringView text, long long low, long long high) {
    static const QRegularExpression form(QStringLiteral("^[+-]?[0-9]+$"));
    if (!form.match(text.toString()).hasMatch())
        return std::nullopt;
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    // The pattern does not bound the length, so ok is what catches digits too large for a long
    // long. With the range 80 to 100, "79" and "101" give none, while "80" and "100" pass.
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// The number after "chargeSocLimitSoc" in pmset's battlimit text, if it lies within [low, high].
std::optional<long long> socLimit(const QString& text, long long low, long long high) {
    // Only the first occurrence in the text counts; if that one is out of range, later ones are
    // not tried.
    const QRegularExpressionMatch match = socLimitPattern().match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return decimalWithin(match.capturedView(1), low, high);
}

// Reason words are compared exactly, case included. A word not listed here still gets the general
// sentence, so an unfamiliar override is reported rather than dropped.
QString overrideText(const QString& reason) {
    if (reason == u"optimizedCharging")
        return QStringLiteral("Optimized Battery Charging — macOS predicts you need a full charge soon");
    if (reason == u"requiredFullCharge")
        return QStringLiteral("macOS required a full charge for battery health");
    if (reason == u"batteryCycleCount")
        return QStringLiteral("Battery maintenance cycle in progress");
    return QStringLiteral("macOS temporarily overrode the charge limit");
}

} // namespace

PmsetProvider::PmsetProvider(platform::Scheduler& scheduler, std::shared_ptr<platform::ProcessRunner> runner,
                             std::shared_ptr<platform::power::ConsoleUser> consoleUser, LogSink systemLog,
                             std::shared_ptr<platform::pmset::PmsetReadings> readings,
                             std::shared_ptr<platform::pmset::ToolLayer> tools)
    : scheduler_(scheduler), runner_(std::move(runner)), consoleUser_(std::move(consoleUser)),
      systemLog_(std::move(systemLog)), readings_(std::move(readings)), tools_(std::move(tools)) {
    // Calling an empty std::function throws, so a fallback sink is installed before anything can
    // log.
    if (!systemLog_) {
        systemLog_ = [](const QString& line) {
            static const platform::Logger logger(QStringLiteral("NativeLimitMgr"),
                                                 QStringLiteral("app.brenmoralix.daemon"));
            logger.error(line);
        };
    }
    // This must follow the sink fallback, because the lambda copies systemLog_ as it is now.
    // Copying it, rather than capturing this, lets the readings object log without depending on
    // the provider's lifetime.
    if (!readings_)
        readings_ = std::make_shared<system_tool::ToolPmsetReadings>(
            runner_, [log = systemLog_](const QString& line) { log(QStringLiteral("[NativeLimitMgr] ") + line); });
}

void PmsetProvider::checkQueue() const {
    // Q_ASSERT_X is compiled out when QT_NO_DEBUG is defined, so such builds do not enforce the
    // rule; callers have to keep to it themselves.
    Q_ASSERT_X(scheduler_.isMainQueue(), "PmsetProvider", "used off the main queue");
}

platform::ProcessResult PmsetProvider::runTool(const QString& macPath, const QStringList& arguments) {
    // The runner is dereferenced without a check, so it must be set whenever no tool layer is
    // given.
    return system_tool::run(*runner_, macPath, arguments,
                            [this](const QString& line) { systemLog_(QStringLiteral("[NativeLimitMgr] ") + line); });
}

platform::ProcessResult PmsetProvider::runPmset(const QStringList& arguments) {
    return tools_ ? tools_->pmset(arguments) : runTool(system_tool::kPmset, arguments);
}

std::optional<QString> PmsetProvider::battlimitText() {
    return readings_->chargeLimitSettings();
}

std::optional<int> PmsetProvider::readBattlimit() {
    checkQueue();
    const platform::MonotonicTime now = scheduler_.monotonicNow();
    // The time is taken before the tool runs, so a read started at 100 s serves calls until just
    // before 160 s, however long the tool took.
    if (battlimitCache_ && battlimitCacheExpiry_ && now < *battlimitCacheExpiry_)
        return *battlimitCache_;
    const std::optional<QString> text = battlimitText();
    // Failures are not cached: the next call asks pmset again, unlike readLimitFromPmset, which
    // waits.
    if (!text)
        return std::nullopt;
    // The range matches the cache's 8-bit type. A reported 300 gives none here, where a bare cast
    // would have turned it into 44.
    const std::optional<long long> value = socLimit(*text, 0, std::numeric_limits<std::uint8_t>::max());
    if (!value)
        return std::nullopt;
    battlimitCache_ = static_cast<std::uint8_t>(*value);
    battlimitCacheExpiry_ = now + platform::seconds(kBattlimitCacheSeconds);
    return *battlimitCache_;
}

std::optional<int> PmsetProvider::readLimit() {
    checkQueue();
    // During the back-off after a failure this returns none at once, so the preferences answer
    // without pmset being run.
    if (const std::optional<int> fromPmset = readLimitFromPmset())
        return fromPmset;
    return readLimitFromBatteryUIPrefs();
}

std::optional<int> PmsetProvider::readLimitFromPmset() {
    checkQueue();
    const platform::MonotonicTime now = scheduler_.monotonicNow();
    // A failure at 100 s makes calls return none until 130 s, when pmset is asked again. This
    // spares callers that poll from running a failing tool each time.
    if (pmsetLimitLastNilDate_ && now - *pmsetLimitLastNilDate_ < platform::seconds(kPmsetFailureBackoffSeconds))
        return std::nullopt;
    const std::optional<QString> text = battlimitText();
    // The bounds are those of int, so the cast below cannot lose anything; the number is not
    // checked as a percentage here.
    const std::optional<long long> value =
        text ? socLimit(*text, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()) : std::nullopt;
    // Text without a usable limit counts as a failure just as missing text does, and both start
    // the back-off.
    if (!value) {
        pmsetLimitLastNilDate_ = now;
        return std::nullopt;
    }
    pmsetLimitLastNilDate_.reset();
    return static_cast<int>(*value);
}

std::optional<int> PmsetProvider::readLimitFromBatteryUIPrefs() {
    checkQueue();
    const std::optional<QString> user = consoleUser_->consoleUser();
    if (!user)
        return std::nullopt;
    // When sudo is used below, -n makes it fail rather than wait for a password nobody can type,
    // and -H points HOME at that user's directory.
    const QStringList arguments{QStringLiteral("read"), kBatteryUIDomain, kPriorLimitKey};
    // As the user, never as root: their own preferences, with their own rights.
    const platform::ProcessResult result =
        tools_ ? tools_->defaults(*user, arguments)
               : runTool(system_tool::kSudo, QStringList{QStringLiteral("-n"), QStringLiteral("-H"),
                                                         QStringLiteral("-u"), *user, system_tool::kDefaults} +
                                                 arguments);
    if (!result.succeeded())
        return std::nullopt;
    const std::optional<QString> text = result.standardOutputText();
    if (!text)
        return std::nullopt;
    // The tool's output ends in a newline, hence the trim. A stored 75 is treated as no limit, as
    // is text that is not a whole number.
    const std::optional<long long> value = decimalWithin(text->trimmed(), 80, 100);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

bool PmsetProvider::writeLimit(int limit) {
    checkQueue();
    // The first write remembers what it replaces, so that shutdown can give it back.
    if (!lastOwnWrite_) {
        // pmset is asked directly, not through the cache, and this must happen before the write
        // below changes the answer. A value outside 1 to 100 is remembered as none, which later
        // makes the restore do nothing.
        const std::optional<QString> text = battlimitText();
        const std::optional<long long> before = text ? socLimit(*text, 1, 100) : std::nullopt;
        limitBeforeOwnWrites_ = before ? std::optional<int>(static_cast<int>(*before)) : std::nullopt;
    }
    // Recorded before the outcome is known, so a failed write counts too. The restore copes with
    // that by checking that pmset really reports this value.
    lastOwnWrite_ = limit;
    // Without dropping the cache, readBattlimit could go on returning the replaced limit for up to
    // 60 s.
    battlimitCache_.reset();
    battlimitCacheExpiry_.reset();
    const platform::ProcessResult result =
        runPmset({QStringLiteral("-a"), QStringLiteral("chargelimit"), QString::number(limit)});
    if (!result.started()) {
        systemLog_(QStringLiteral("[NativeLimitMgr] pmset launch failed: ") + result.startError);
    } else if (!result.timedOut && result.exitStatus != 0) {
        // An absent exit status also compares unequal to 0 and so reaches this branch, where it is
        // logged as "unknown".
        const QString status = result.exitStatus ? QString::number(*result.exitStatus) : QStringLiteral("unknown");
        systemLog_(QStringLiteral("[NativeLimitMgr] pmset failed (status %1): ").arg(status) +
                   result.standardErrorText().value_or(QString()));
    }
    // The preferences are written even when pmset failed, and their outcome does not affect the
    // returned value.
    writeLimitToBatteryUIPrefs(limit);
    return result.succeeded();
}

void PmsetProvider::restoreLimitFromBeforeOwnWrites() {
    checkQueue();
    // There is nothing to undo without a write of our own, without a known earlier limit, or when
    // both are the same number.
    if (!lastOwnWrite_ || !limitBeforeOwnWrites_ || *limitBeforeOwnWrites_ == *lastOwnWrite_)
        return;
    const std::optional<QString> text = battlimitText();
    const std::optional<long long> now = text ? socLimit(*text, 1, 100) : std::nullopt;
    // An unreadable limit also differs from the last write, so it is left alone. With 100 before
    // and 80 written, a current 80 is put back to 100, but a current 90 is someone else's choice
    // and stays.
    if (now != *lastOwnWrite_)
        return;
    const int before = *limitBeforeOwnWrites_;
    // lastOwnWrite_ must still be set here, or writeLimit would take this for a first write and
    // replace the remembered limit with our own.
    writeLimit(before);
    // Forgetting both makes a second restore do nothing, even if the write just made failed, and
    // lets a later write capture the limit afresh.
    lastOwnWrite_.reset();
    limitBeforeOwnWrites_.reset();
}

void PmsetProvider::writeLimitToBatteryUIPrefs(int limit) {
    const std::optional<QString> user = consoleUser_->consoleUser();
    if (!user)
        return;
    // The -int flag stores a number; without a type flag, defaults would store a string.
    const QStringList arguments{QStringLiteral("write"), kBatteryUIDomain, kPriorLimitKey, QStringLiteral("-int"),
                                QString::number(limit)};
    const platform::ProcessResult result =
        tools_
            ? tools_->defaults(*user, arguments)
            : runTool(system_tool::kSudo, QStringList{QStringLiteral("-u"), *user, system_tool::kDefaults} + arguments);
    // A failed write leaves the Battery settings showing another limit than the service holds:
    // say so rather than take it as done.
    if (!result.succeeded()) {
        systemLog_(QStringLiteral("[NativeLimitMgr] Battery settings preference write for %1 failed: %2")
                       .arg(*user, result.summary()));
    }
}

PmsetProvider::OverrideInfo PmsetProvider::readOverrideInfo() {
    checkQueue();
    // Unreadable text gives the same inactive result as no override, so callers cannot tell the
    // two apart.
    const std::optional<QString> text = battlimitText();
    if (!text)
        return {};
    static const QRegularExpression noChargeToFull(QStringLiteral(R"(chargeSocLimitNoChargeToFull\s*=\s*(\d+))"));
    static const QRegularExpression reasonWord(QStringLiteral(R"(chargeSocLimitReason\s*=\s*(\w+))"));
    bool holdsBackFullCharge = false;
    // The flag may occur more than once; a single "1" is enough. It is only noted for now, because
    // a reason word gives a better explanation.
    for (auto it = noChargeToFull.globalMatch(*text); it.hasNext();) {
        if (it.next().capturedView(1) == u"1")
            holdsBackFullCharge = true;
    }
    // The first word other than manualChargeLimit wins: "manualChargeLimit" followed by
    // "optimizedCharging" reports optimized charging.
    for (auto it = reasonWord.globalMatch(*text); it.hasNext();) {
        const QString reason = it.next().captured(1);
        // The user's own limit is not an override.
        if (reason != u"manualChargeLimit")
            return {overrideText(reason), true};
    }
    // Reached when no reason word explains the flag, for example when the flag is 1 and the only
    // reason is manualChargeLimit.
    if (holdsBackFullCharge)
        return {QStringLiteral("macOS temporarily overrode the charge limit"), true};
    return {};
}
