/*
 * Switches off, through pmset, the macOS charging settings that compete with the service's limit,
 * and reads pmset's custom settings to learn whether they are on. The hardware switches and the
 * enforcement pass wait for pmset on the main queue, while the two command methods start it
 * asynchronously and hand their reply back through the scheduler. A stored preference ties the
 * paths together: a blocking switch-off sets it once a setting that read as on has been turned
 * off, and giveBackOptimizedCharging uses it up. A setting that cannot be read counts as neither
 * on nor off.
 */
#include "BrenmoralixDaemon/control/SystemOverrides.h"

#include "BrenmoralixDaemon/adapters/SystemTool.h"

#include <QRegularExpression>

namespace {

const QString kOptimizedCharging = QStringLiteral("optimizebatterycharging");
const QString kHardwareAppleMode = QStringLiteral("hardwareapplemode");

QString okOrFailed(const platform::ProcessResult& result) {
    return result.succeeded() ? QStringLiteral("OK") : QStringLiteral("⚠️ failed");
}

// Three answers: none when there is no text or the setting is not listed, true for the digit 1,
// false for another digit. "optimizebatterycharging 1" gives true. The search stops at the first
// match, so that one decides if the setting is listed more than once.
std::optional<bool> obcFrom(const std::optional<QString>& custom) {
    static const QRegularExpression setting(QStringLiteral(R"(optimizebatterycharging\s+(\d))"));
    if (!custom)
        return std::nullopt;
    const QRegularExpressionMatch match = setting.match(*custom);
    if (!match.hasMatch())
        return std::nullopt;
    return match.capturedView(1) == u"1";
}

} // namespace

SystemOverrides::SystemOverrides(platform::Scheduler& scheduler, platform::ProcessRunner& runner,
                                 platform::pmset::PmsetReadings& readings, const platform::SystemInfo& systemInfo,
                                 platform::Preferences& preferences, LogSink serviceLog)
    : scheduler_(scheduler), runner_(runner), readings_(readings), systemInfo_(systemInfo), preferences_(preferences),
      log_(std::move(serviceLog)) {}

// A missing preference counts as false. The check keeps repeated enforcement passes from writing a
// value that is already stored.
void SystemOverrides::markOptimizedChargingToGiveBack() {
    if (!preferences_.boolValue(kOptimizedChargingToGiveBackKey).value_or(false))
        preferences_.setBool(kOptimizedChargingToGiveBackKey, true);
}

// Q_ASSERT_X normally compiles to nothing in release builds, so only a debug build stops on a call
// from another thread.
void SystemOverrides::checkQueue() const {
    Q_ASSERT_X(scheduler_.isMainQueue(), "SystemOverrides", "used off the main queue");
}

// False on another system as well as from macOS 26 on: 15.4 gives true, 26.0 gives false.
bool SystemOverrides::hasHardwareAppleMode() const {
    return systemInfo_.isMacOS() && !systemInfo_.operatingSystemVersion().isAtLeast(26, 0);
}

// Blocks until pmset ends or is stopped at the time-out. Only an overrun is logged here, so a
// caller that cares about another failure has to look at the result.
platform::ProcessResult SystemOverrides::pmset(const QStringList& arguments) {
    return system_tool::run(runner_, system_tool::kPmset, arguments,
                            [this](const QString& line) { log_(QStringLiteral("⚠️ ") + line); });
}

std::optional<QString> SystemOverrides::customSettings() {
    return readings_.customSettings();
}

void SystemOverrides::disableHardwareOverrides() {
    checkQueue();
    // Another system has none of macOS's modes to switch off, and no pmset to switch them.
    if (!systemInfo_.isMacOS())
        return;
    // Has to be read before the switch, as afterwards the setting would read as off. Comparing
    // with true makes an unreadable setting count as not on, so no mark is left for it.
    const bool wasOn = isOBCEnabled() == true;
    // Sent whatever the reading said, so a setting that could not be read is still switched off.
    const platform::ProcessResult switched = pmset({QStringLiteral("-a"), kOptimizedCharging, QStringLiteral("0")});
    if (wasOn && switched.succeeded())
        markOptimizedChargingToGiveBack();
    log_(QStringLiteral("[LIMIT] OBC disable: ") + okOrFailed(switched));
    // Tested only after the first switch, so systems without the hardware mode still get Optimized
    // Battery Charging turned off.
    if (!hasHardwareAppleMode()) {
        log_(QStringLiteral("[LIMIT] hardwareapplemode disable: skipped (removed in Tahoe)"));
        return;
    }
    log_(QStringLiteral("[LIMIT] hardwareapplemode disable: ") +
         okOrFailed(pmset({QStringLiteral("-a"), kHardwareAppleMode, QStringLiteral("0")})));
}

void SystemOverrides::restoreHardwareOverrides() {
    checkQueue();
    if (!systemInfo_.isMacOS())
        return;
    if (!hasHardwareAppleMode()) {
        log_(QStringLiteral("[LIMIT] hardwareapplemode restore: skipped (removed in Tahoe)"));
        return;
    }
    // Optimized Battery Charging stays off: the service never switches it back on.
    log_(QStringLiteral("[LIMIT] hardwareapplemode restore: ") +
         okOrFailed(pmset({QStringLiteral("-a"), kHardwareAppleMode, QStringLiteral("1")})));
}

// Static and driven by the stored mark alone, so it needs no SystemOverrides object to exist.
bool SystemOverrides::giveBackOptimizedCharging(platform::Preferences& preferences, platform::ProcessRunner& runner,
                                                const LogSink& log) {
    // Without the mark there is nothing to give back, which counts as success and runs no pmset.
    if (!preferences.boolValue(kOptimizedChargingToGiveBackKey).value_or(false))
        return true;
    const platform::ProcessResult switched =
        system_tool::run(runner, system_tool::kPmset, {QStringLiteral("-a"), kOptimizedCharging, QStringLiteral("1")},
                         [&log](const QString& line) { log(QStringLiteral("⚠️ ") + line); });
    log(QStringLiteral("[LIMIT] OBC restore: ") + okOrFailed(switched));
    if (!switched.succeeded())
        return false;
    // Cleared only after success, which makes the call repeatable: a second one finds no mark and
    // returns true at once.
    preferences.remove(kOptimizedChargingToGiveBackKey);
    return true;
}

// The result tells what was found, not whether the switch worked: it is true even when pmset then
// fails. If the settings cannot be read, neither one counts as re-enabled and the result is false.
bool SystemOverrides::switchOffReenabledOverrides() {
    checkQueue();
    if (!systemInfo_.isMacOS())
        return false;
    bool reenabled = false;
    // One reading answers for both settings: switching Optimized Battery Charging off leaves the
    // hardware mode as it was.
    const std::optional<QString> custom = customSettings();
    if (obcFrom(custom) == true) {
        log_(QStringLiteral("[ENFORCE] OBC was re-enabled by macOS. Disabling again."));
        if (pmset({QStringLiteral("-a"), kOptimizedCharging, QStringLiteral("0")}).succeeded())
            markOptimizedChargingToGiveBack();
        reenabled = true;
    }
    if (hasHardwareAppleMode()) {
        static const QRegularExpression appleModeOn(QStringLiteral(R"(hardwareapplemode\s+1)"));
        if (custom && appleModeOn.match(*custom).hasMatch()) {
            log_(QStringLiteral("[ENFORCE] hardwareapplemode was re-enabled by macOS. Disabling again."));
            pmset({QStringLiteral("-a"), kHardwareAppleMode, QStringLiteral("0")});
            reenabled = true;
        }
    }
    return reenabled;
}

std::optional<bool> SystemOverrides::isOBCEnabled() {
    checkQueue();
    return obcFrom(customSettings());
}

// Searches lower-cased text for either spelling, with or without the space. It looks at the words
// only and parses no value; unreadable settings give false.
bool SystemOverrides::isNativeChargeLimitActive() {
    checkQueue();
    const std::optional<QString> custom = customSettings();
    if (!custom)
        return false;
    const QString lower = custom->toLower();
    return lower.contains(QStringLiteral("chargelimit")) || lower.contains(QStringLiteral("charge limit"));
}

void SystemOverrides::checkOptimizedBatteryCharging(ResultReply reply) {
    checkQueue();
    // Another system has no Optimized Battery Charging: it is off, and no pmset is asked. The answer
    // still comes later, as pmset's would.
    if (!systemInfo_.isMacOS())
        return scheduler_.post([reply = std::move(reply)] { reply(false, std::nullopt); });
    runner_.runAsync(
        system_tool::request(system_tool::kPmset, {QStringLiteral("-g"), QStringLiteral("custom")}), scheduler_,
        [this, alive = std::weak_ptr<bool>(alive_), reply = std::move(reply)](const platform::ProcessResult& result) {
            // The run can end after this object is destroyed. The weak pointer has expired by
            // then, and returning here keeps the lines below from using a dangling `this`.
            if (alive.expired())
                return;
            // The exit status is not consulted; the printed text decides. An error reply also
            // carries false, so the message in the second argument is what tells "unknown" from
            // "off".
            const std::optional<bool> enabled = obcFrom(system_tool::outputText(result));
            if (!enabled)
                return reply(false, QStringLiteral("Could not read Optimized Battery Charging status."));
            log_(QStringLiteral("[OBC] Optimized Battery Charging is currently %1.")
                     .arg(*enabled ? QStringLiteral("ENABLED") : QStringLiteral("DISABLED")));
            reply(*enabled, std::nullopt);
        });
}

void SystemOverrides::disableOptimizedBatteryCharging(ResultReply reply) {
    checkQueue();
    // Nothing to switch off there: done.
    if (!systemInfo_.isMacOS())
        return scheduler_.post([reply = std::move(reply)] { reply(true, std::nullopt); });
    log_(QStringLiteral("[OBC] Disabling via pmset..."));
    runner_.runAsync(
        system_tool::request(system_tool::kPmset, {QStringLiteral("-a"), kOptimizedCharging, QStringLiteral("0")}),
        scheduler_,
        [this, alive = std::weak_ptr<bool>(alive_), reply = std::move(reply)](const platform::ProcessResult& result) {
            if (alive.expired())
                return;
            // Here true means that the switch worked, while in checkOptimizedBatteryCharging it
            // means that the setting is on.
            if (result.succeeded()) {
                log_(QStringLiteral("[OBC] Disabled successfully."));
                return reply(true, std::nullopt);
            }
            // pmset says why on its error stream; what it printed, else that, else nothing known.
            std::optional<QString> said = system_tool::outputText(result);
            if (!said)
                said = result.standardErrorText();
            // Trimmed so that a trailing newline does not end up in the reply: an error text of
            // "not permitted\n" becomes "pmset failed: not permitted", and blank text becomes
            // "pmset failed: unknown error".
            const QString message =
                QStringLiteral("pmset failed: ") +
                (said && !said->trimmed().isEmpty() ? said->trimmed() : QStringLiteral("unknown error"));
            log_(QStringLiteral("[OBC] ") + message);
            reply(false, message);
        });
}
