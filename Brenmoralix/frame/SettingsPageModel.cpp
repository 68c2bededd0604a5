/*
 * Turns the battery settings state into the texts, ranges, rows and cards of a page, and the
 * user's edits into signals. The free functions hold the rules and depend only on their arguments;
 * the model's getters feed them from `inputs()` and from the few fields the model keeps itself:
 * the diagnostics switch, the custom choice and the last SMC probe. Edits of the limit, profile
 * and buffer change no input here: they leave as signals, and the getters go on reading the old
 * values until new inputs are set. The SMC probe is a round trip, from `diagnosticsAppeared` out
 * and back through `smcProbed`.
 */
#include "Brenmoralix/frame/SettingsPageModel.h"

#include "Brenmoralix/frame/SystemColors.h"

#include "core/model/ModelEnums.h"

#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <utility>

namespace settingsPage {
namespace {

// Shared by `limitRange` and `nativeLimitFor`, so the slider's lower end and the lowest value sent
// to macOS's limit stay the same number.
constexpr double kNativeLowest = 80;
constexpr double kLimitLowest = 20;
constexpr double kLimitHighest = 100;

// The whole percent shown for a value: its fraction dropped.
QString percent(double value) {
    // Truncated, not rounded: 79.9 shows as "79%". The integer cast keeps decimals and exponents
    // out of the text.
    return QString::number(static_cast<long long>(std::trunc(value))) + '%';
}

} // namespace

SliderRange limitRange(bool smartSystemMode) {
    return {smartSystemMode ? kNativeLowest : kLimitLowest, kLimitHighest};
}

// Both ends belong to the range: with Smart System Mode on, 80 is in range and 79.5 is not.
bool limitOutOfRange(bool smartSystemMode, double limit) {
    const SliderRange range = limitRange(smartSystemMode);
    return limit < range.from || limit > range.to;
}

// A choice of 65 becomes 80, and 92.5 passes through unchanged, since nothing is rounded here.
double nativeLimitFor(double chosen) {
    return std::clamp(chosen, kNativeLowest, kLimitHighest);
}

QString thresholdTitle(bool smartSystemMode) {
    return smartSystemMode ? QStringLiteral("macOS Battery Limit") : QStringLiteral("Maximum Charge Limit");
}

// In Smart System Mode the value is macOS's own limit, and a dash while that is not known; `limit`
// is not used as a fallback there.
QString thresholdValue(bool smartSystemMode, const std::optional<double>& nativeLimit, double limit) {
    if (smartSystemMode)
        return nativeLimit ? percent(*nativeLimit) : QStringLiteral("—");
    return percent(limit);
}

QString thresholdCaption(bool smartSystemMode) {
    return smartSystemMode ? QStringLiteral("Synced with System Settings → Battery → Charge Limit. Supports 80–100% in "
                                            "1% increments.")
                           : QStringLiteral("Lower limits (e.g., 80%) significantly extend chemical longevity. Use "
                                            "20–50% for long-term storage.");
}

bool showsEmergencyStop(bool smartSystemMode, bool calibrationGuard) {
    return smartSystemMode && calibrationGuard;
}

const std::vector<ProfileRow>& profileRows() {
    // Built once, at the first call, and kept until the program ends, so the returned reference
    // stays valid. The order here is the order of the rows on the page.
    static const std::vector<ProfileRow> rows{
        {static_cast<int>(ChargeProfile::longevity), QStringLiteral("Longevity Mode"),
         QStringLiteral("80% charge limit for maximum battery lifespan"), QStringLiteral("leaf.fill"),
         systemColors::green()},
        {static_cast<int>(ChargeProfile::balanced), QStringLiteral("Balanced Mode"),
         QStringLiteral("90% charge limit for daily use balance"), QStringLiteral("scalemass.fill"),
         systemColors::blue()},
        {static_cast<int>(ChargeProfile::travel), QStringLiteral("Travel Mode"),
         QStringLiteral("100% charge limit for maximum runtime"), QStringLiteral("airplane"), systemColors::orange()},
        {static_cast<int>(ChargeProfile::storage), QStringLiteral("Storage Mode"),
         QStringLiteral("50% charge limit for long-term storage"), QStringLiteral("box.truck.fill"),
         systemColors::purple()},
    };
    return rows;
}

const std::vector<SailingChoice>& sailingChoices() {
    // The numbers are matched exactly by `sailingModeFor`, and the labels and explanations repeat
    // them as text, so a changed band has to be changed in all three places.
    static const std::vector<SailingChoice> choices{
        {static_cast<int>(SailingBandMode::tight), QStringLiteral("Tight (2%)"),
         QStringLiteral("2% below limit. Resumes charging sooner, more frequent top-ups."), 2.0},
        {static_cast<int>(SailingBandMode::balanced), QStringLiteral("Standard (4%)"),
         QStringLiteral("4% below limit. A good balance for daily desk use."), 4.0},
        {static_cast<int>(SailingBandMode::wide), QStringLiteral("Relaxed (8%)"),
         QStringLiteral("8% below limit. Fewest charge cycles, largest swing."), 8.0},
        {static_cast<int>(SailingBandMode::custom), QStringLiteral("Custom"), QString(), std::nullopt},
    };
    return choices;
}

int sailingModeFor(double hysteresis, bool customChosen) {
    // A hysteresis of 4 gives the balanced mode and 4.5 gives custom. With `customChosen` set the
    // presets are not looked at, so 4 reads as custom too.
    if (!customChosen) {
        for (const SailingChoice& choice : sailingChoices()) {
            if (choice.hysteresis && *choice.hysteresis == hysteresis)
                return choice.mode;
        }
    }
    return static_cast<int>(SailingBandMode::custom);
}

QString bufferLine(double limit, double band) {
    // The difference is truncated after the subtraction: a limit of 80 with a band of 2.5 gives
    // 77.5, shown as "77%".
    return QStringLiteral("Charging resumes when battery drops to ") + percent(limit - band);
}

QString customBandLine(double band) {
    // One decimal is kept, unlike in `percent`, so a fractional band stays visible: 2.5 reads
    // "2.5%" and 4 reads "4.0%".
    return QString::number(band, 'f', 1) + QStringLiteral("% buffer below charge limit");
}

QString lowBatteryValue(double threshold) {
    return percent(threshold);
}

QString lowBatteryExplanation(double threshold) {
    return QStringLiteral("If Brenmoralix has paused charging and battery drops to ") + percent(threshold) +
           QStringLiteral(", charging resumes automatically.");
}

QString lowBatteryNotifyLine(double threshold) {
    // Truncated once, before the 5 is added, so both numbers stay exactly 5 apart: 20.7 gives an
    // alert at 25% and further ones below 20%.
    const long long whole = static_cast<long long>(std::trunc(threshold));
    return QStringLiteral("Alert at %1% (warning) and every 5% below %2%.").arg(whole + 5).arg(whole);
}

NativeCard nativeCard(bool supported, bool active, bool forceAdvancedControl, bool conflict) {
    // The text is read as UTF-8 because the sentences hold long dashes; the icon and colour names
    // are plain ASCII.
    const auto line = [](const char* text, const char* icon, const char* color) {
        return QVariantMap{{QStringLiteral("text"), QString::fromUtf8(text)},
                           {QStringLiteral("icon"), QString::fromLatin1(icon)},
                           {QStringLiteral("color"), QString::fromLatin1(color)}};
    };
    // The order of the tests is the precedence: no support hides every other flag, an active mode
    // wins over `forceAdvancedControl`, and `conflict` counts only while the mode is active. This
    // is the only compact card, with its line alone and no title.
    if (!supported)
        return {true,
                QString(),
                QString(),
                {line("Advanced Control Mode — direct SMC hardware control.", "cpu", "secondary")}};
    if (active) {
        NativeCard card{
            false,
            QStringLiteral("Smart System Mode"),
            QStringLiteral("Limits set here are written to macOS. Adjust in System Settings → Battery → "
                           "Charge Limit."),
            {line("Smart System Mode active — Brenmoralix syncs limits via pmset.", "checkmark.circle", "accent")}};
        if (conflict)
            card.lines.append(line("Limit conflict detected — macOS did not accept the written value.",
                                   "exclamationmark.triangle", "orange"));
        return card;
    }
    if (forceAdvancedControl)
        return {false,
                QStringLiteral("Advanced Control Mode"),
                QStringLiteral("Brenmoralix owns BCLM directly via SMC."),
                {line("Advanced Control — toggle off to re-enable Smart System Mode.", "info.circle", "secondary")}};
    return {false,
            QStringLiteral("Advanced Control Mode"),
            QStringLiteral("Direct SMC hardware control — limit below 80% or a special mode is active."),
            {}};
}

SmcHealth smcHealth(bool loading, bool success, std::uint8_t limit, const std::optional<QString>& error) {
    // Loading comes before the result, so whatever success or error is still held does not show
    // while a probe runs.
    if (loading)
        return {QStringLiteral("checking"), QStringLiteral("Checking SMC connection..."), QString()};
    if (success)
        return {QStringLiteral("connected"), QStringLiteral("SMC: Connected"),
                QStringLiteral("Charge limit: %1%").arg(unsigned(limit))};
    return {QStringLiteral("failed"), QStringLiteral("SMC: Not accessible"),
            error.value_or(QStringLiteral("Unknown error"))};
}

QString versionText(const std::optional<QString>& version) {
    // A missing version and an empty one both show the dash.
    return version && !version->isEmpty() ? *version : QStringLiteral("—");
}

bool opensDiagnostics(Qt::KeyboardModifiers modifiers) {
    // Only Alt is tested, so Alt held together with Shift or Control counts as well.
    return modifiers.testFlag(Qt::AltModifier);
}

} // namespace settingsPage

QString SettingsPageModel::thresholdValue() const {
    return settingsPage::thresholdValue(inputs().smartSystemModeActive, inputs().nativeLimitLive, inputs().chargeLimit);
}

bool SettingsPageModel::limitOutOfRange() const {
    return settingsPage::limitOutOfRange(inputs().smartSystemModeActive, inputs().chargeLimit);
}

bool SettingsPageModel::showsEmergencyStop() const {
    return settingsPage::showsEmergencyStop(inputs().smartSystemModeActive, inputs().calibrationGuardActive);
}

// The rows are built anew at each read, since "on" follows the active profile. A profile without a
// row, such as custom, leaves all of them off.
QVariantList SettingsPageModel::profileRows() const {
    QVariantList rows;
    for (const settingsPage::ProfileRow& row : settingsPage::profileRows())
        rows.append(QVariantMap{{QStringLiteral("profile"), row.profile},
                                {QStringLiteral("title"), row.title},
                                {QStringLiteral("subtitle"), row.subtitle},
                                {QStringLiteral("icon"), row.icon},
                                {QStringLiteral("color"), row.color},
                                {QStringLiteral("on"), row.profile == inputs().activeProfile}});
    return rows;
}

// Only the mode and label go out. The property is declared CONSTANT, so nothing that depends on
// the inputs may be added to these entries.
QVariantList SettingsPageModel::sailingChoices() const {
    QVariantList choices;
    for (const settingsPage::SailingChoice& choice : settingsPage::sailingChoices())
        choices.append(QVariantMap{{QStringLiteral("mode"), choice.mode}, {QStringLiteral("label"), choice.label}});
    return choices;
}

bool SettingsPageModel::sailingCustom() const {
    return sailingMode() == static_cast<int>(SailingBandMode::custom);
}

QString SettingsPageModel::sailingExplanation() const {
    // `sailingMode` gives either a preset's mode or custom, and each has an entry, so the loop
    // finds a match; for custom the explanation is empty.
    for (const settingsPage::SailingChoice& choice : settingsPage::sailingChoices()) {
        if (choice.mode == sailingMode())
            return choice.explanation;
    }
    return {};
}

QString SettingsPageModel::updateFailure() const {
    if (inputs().updateState != 4)
        return {};
    // Without a reason the sentence ends early, so no colon is left hanging.
    if (inputs().updateFailureReason.isEmpty())
        return QStringLiteral("Could not check for updates");
    return QStringLiteral("Could not check for updates: %1").arg(inputs().updateFailureReason);
}

QString SettingsPageModel::downloadLabel() const {
    // The version is dereferenced below, so an available update without a version gives an empty
    // label.
    if (inputs().updateState != 3 || !inputs().latestVersion)
        return {};
    return QStringLiteral("Download ") + *inputs().latestVersion;
}

settingsPage::NativeCard SettingsPageModel::nativeCard() const {
    return settingsPage::nativeCard(inputs().smartSystemModeSupported, inputs().smartSystemModeActive,
                                    inputs().forceAdvancedControl, inputs().nativeLimitConflict);
}

settingsPage::SmcHealth SettingsPageModel::smcHealth() const {
    return settingsPage::smcHealth(smcLoading_, smcSuccess_, smcLimit_, smcError_);
}

// The two resets are joined with `|`, not `||`: with `||`, a diagnostics flag that was set would
// skip the second exchange and leave the custom choice standing.
void SettingsPageModel::appeared() {
    checkQueue();
    // Announced only when it differs: a change of the page has every binding of it read again, which
    // delayed a return's first frame.
    const bool differs = std::exchange(showAdvancedDiagnostics_, false) | std::exchange(customChosen_, false);
    if (differs)
        emit changed();
}

void SettingsPageModel::headerClicked(int modifiers) {
    checkQueue();
    if (!settingsPage::opensDiagnostics(Qt::KeyboardModifiers(modifiers)))
        return;
    toggleDiagnostics();
}

void SettingsPageModel::toggleDiagnostics() {
    checkQueue();
    showAdvancedDiagnostics_ = !showAdvancedDiagnostics_;
    emit changed();
}

void SettingsPageModel::diagnosticsAppeared() {
    checkQueue();
    smcLoading_ = true;
    smcSuccess_ = false;
    smcLimit_ = 0;
    smcError_.reset();
    emit changed();
    // Asked for last: a directly connected receiver may call `smcProbed` before this returns, and
    // the resets above would wipe its result if they came after.
    emit smcProbeRequested();
}

void SettingsPageModel::smcProbed(bool success, std::uint8_t limit, const std::optional<QString>& error) {
    checkQueue();
    smcSuccess_ = success;
    smcLimit_ = limit;
    smcError_ = error;
    smcLoading_ = false;
    emit changed();
}

void SettingsPageModel::editLimit(double limit) {
    checkQueue();
    // Sent unclamped and in either mode. The mode is read only after this signal, so a receiver
    // that sets new inputs at once decides whether the native limit is sent too.
    emit limitEdited(limit);
    // Only the user's own choice goes to macOS's limit, and only a value macOS takes.
    if (inputs().smartSystemModeActive)
        emit nativeLimitEdited(settingsPage::nativeLimitFor(limit));
}

void SettingsPageModel::chooseProfile(int profile) {
    checkQueue();
    // Dropped while calibrating. No row is marked here; the mark moves when new inputs bring
    // another `activeProfile`.
    if (controlsEnabled())
        emit profileChosen(profile);
}

void SettingsPageModel::chooseSailingMode(int mode) {
    checkQueue();
    if (!sailingEnabled())
        return;
    // Set before the signal, so a receiver that reads `sailingMode` already sees the choice.
    // Picking a preset clears it, and the hysteresis decides again.
    customChosen_ = mode == static_cast<int>(SailingBandMode::custom);
    emit sailingModeChosen(mode);
    // `customChosen_` is not part of the inputs: choosing custom at a hysteresis of 4 changes the
    // picker though no input need change, so it is announced here.
    emit changed();
}

// Leaves `customChosen_` alone: once custom is chosen, a band moved across 4 stays custom and does
// not jump to the preset.
void SettingsPageModel::editHysteresis(double band) {
    checkQueue();
    // The custom band is disabled together with its picker.
    if (sailingEnabled())
        emit hysteresisEdited(band);
}
