#pragma once

#include "Brenmoralix/frame/PageSettings.h"
#include "Brenmoralix/frame/PageViewModel.h"

#include <QColor>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <vector>

// The rules of the settings page, each a pure function of what the page shows.
namespace settingsPage {

// The limit slider's range. The service keeps the limit within 20 to 100; while macOS's own limit
// is in force only 80 to 100 can be written there.
struct SliderRange {
    double from;
    double to;
};
SliderRange limitRange(bool smartSystemMode);
// A limit the range cannot show (a limit below 80 while Smart System Mode is in force): the knob
// is not drawn at a value that is not the limit.
bool limitOutOfRange(bool smartSystemMode, double limit);
// What an edit of the slider writes to macOS's own limit while Smart System Mode is in force.
double nativeLimitFor(double chosen);
QString thresholdTitle(bool smartSystemMode);
QString thresholdValue(bool smartSystemMode, const std::optional<double>& nativeLimit, double limit);
QString thresholdCaption(bool smartSystemMode);
bool showsEmergencyStop(bool smartSystemMode, bool calibrationGuard);

// The preset profiles in their rows (custom has none). `profile` is the model's ChargeProfile.
struct ProfileRow {
    int profile;
    QString title;
    QString subtitle;
    QString icon;
    QColor color;
};
const std::vector<ProfileRow>& profileRows();

// The recharge-buffer choices in their order. `mode` is the model's SailingBandMode.
struct SailingChoice {
    int mode;
    QString label;
    QString explanation;
    std::optional<double> hysteresis; // nothing for custom
};
const std::vector<SailingChoice>& sailingChoices();
// The picker's mode, from the hysteresis in force: a preset's own value reads as that preset,
// anything else as custom; custom also while the user has chosen it on this page.
int sailingModeFor(double hysteresis, bool customChosen);
QString bufferLine(double limit, double band);
QString customBandLine(double band);

QString lowBatteryValue(double threshold);
QString lowBatteryExplanation(double threshold);
QString lowBatteryNotifyLine(double threshold);

// The macOS native charge-limit card.
struct NativeCard {
    bool compact;
    QString title;
    QString subtitle;
    QVariantList lines; // {text, icon, color}
};
NativeCard nativeCard(bool supported, bool active, bool forceAdvancedControl, bool conflict);

// The SMC health card's row.
struct SmcHealth {
    QString kind; // "checking", "connected", "failed"
    QString title;
    QString detail;
};
SmcHealth smcHealth(bool loading, bool success, std::uint8_t limit, const std::optional<QString>& error);

// The about card: the version shown and the row after the check button.
QString versionText(const std::optional<QString>& version);
// The modifier that shows the diagnostics when the header is clicked with it (Alt here, Option on
// a Mac).
bool opensDiagnostics(Qt::KeyboardModifiers modifiers);

} // namespace settingsPage

// What the settings page shows from the model, the update checker and the login agent.
struct SettingsInputs {
    bool calibrating = false;
    bool temporaryOverride = false;
    bool smartSystemModeSupported = false;
    bool smartSystemModeActive = false;
    bool nativeLimitConflict = false;
    bool forceAdvancedControl = true;
    bool calibrationGuardActive = false;
    double chargeLimit = 80;
    std::optional<double> nativeLimitLive;
    int activeProfile = 0;
    double hysteresis = 2;
    double lowBatteryLimit = 20;
    bool launchAtLogin = false;
    // The update checker: 0 idle, 1 checking, 2 up to date, 3 available, 4 failed (with the reason).
    int updateState = 0;
    std::optional<QString> latestVersion;
    QString updateFailureReason;
    std::optional<QString> appVersion;
    bool operator==(const SettingsInputs&) const = default;
};

// The settings page's view model. Main thread only.
// Not final: QML registers a default-constructible type by deriving from it.
class SettingsPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    // Frame.
    Q_PROPERTY(bool calibrationBanner READ calibrationBanner NOTIFY changed)
    Q_PROPERTY(bool quickChargeBanner READ quickChargeBanner NOTIFY changed)
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
    Q_PROPERTY(bool sailingEnabled READ sailingEnabled NOTIFY changed)
    Q_PROPERTY(bool smartSystemModeNote READ smartSystemModeActive NOTIFY changed)
    Q_PROPERTY(bool showAdvancedDiagnostics READ showAdvancedDiagnostics NOTIFY changed)
    // Limit.
    Q_PROPERTY(QString thresholdTitle READ thresholdTitle NOTIFY changed)
    Q_PROPERTY(QString thresholdValue READ thresholdValue NOTIFY changed)
    Q_PROPERTY(QString thresholdCaption READ thresholdCaption NOTIFY changed)
    Q_PROPERTY(double limitFrom READ limitFrom NOTIFY changed)
    Q_PROPERTY(double limitTo READ limitTo NOTIFY changed)
    Q_PROPERTY(double limit READ limit NOTIFY changed)
    Q_PROPERTY(bool limitOutOfRange READ limitOutOfRange NOTIFY changed)
    Q_PROPERTY(bool showsEmergencyStop READ showsEmergencyStop NOTIFY changed)
    // Profiles and the recharge buffer.
    Q_PROPERTY(QVariantList profileRows READ profileRows NOTIFY changed)
    Q_PROPERTY(QVariantList sailingChoices READ sailingChoices CONSTANT)
    Q_PROPERTY(int sailingMode READ sailingMode NOTIFY changed)
    Q_PROPERTY(bool sailingCustom READ sailingCustom NOTIFY changed)
    Q_PROPERTY(QString sailingExplanation READ sailingExplanation NOTIFY changed)
    Q_PROPERTY(double hysteresis READ hysteresis NOTIFY changed)
    Q_PROPERTY(QString bufferLine READ bufferLine NOTIFY changed)
    Q_PROPERTY(QString customBandLine READ customBandLine NOTIFY changed)
    // The switches and the slider with no rule of the page's own.
    Q_PROPERTY(PageSettings* settings READ settings CONSTANT)
    // Device switches.
    Q_PROPERTY(QString lowBatteryValue READ lowBatteryValue NOTIFY changed)
    Q_PROPERTY(QString lowBatteryExplanation READ lowBatteryExplanation NOTIFY changed)
    Q_PROPERTY(QString lowBatteryNotifyLine READ lowBatteryNotifyLine NOTIFY changed)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed)
    // macOS's own limit.
    Q_PROPERTY(bool nativeCompact READ nativeCompact NOTIFY changed)
    Q_PROPERTY(QString nativeTitle READ nativeTitle NOTIFY changed)
    Q_PROPERTY(QString nativeSubtitle READ nativeSubtitle NOTIFY changed)
    Q_PROPERTY(QVariantList nativeLines READ nativeLines NOTIFY changed)
    // SMC health and about.
    Q_PROPERTY(QString smcKind READ smcKind NOTIFY changed)
    Q_PROPERTY(QString smcTitle READ smcTitle NOTIFY changed)
    Q_PROPERTY(QString smcDetail READ smcDetail NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersion NOTIFY changed)
    Q_PROPERTY(bool updateChecking READ updateChecking NOTIFY changed)
    Q_PROPERTY(bool updateUpToDate READ updateUpToDate NOTIFY changed)
    Q_PROPERTY(QString updateFailure READ updateFailure NOTIFY changed)
    Q_PROPERTY(QString downloadLabel READ downloadLabel NOTIFY changed)

public:
    using Inputs = SettingsInputs;
    using PageViewModel::PageViewModel;

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    bool calibrationBanner() const { return inputs().calibrating; }
    bool quickChargeBanner() const { return inputs().temporaryOverride; }
    bool controlsEnabled() const { return !inputs().calibrating; }
    bool sailingEnabled() const { return !inputs().calibrating && !inputs().smartSystemModeActive; }
    bool smartSystemModeActive() const { return inputs().smartSystemModeActive; }
    bool showAdvancedDiagnostics() const { return showAdvancedDiagnostics_; }

    QString thresholdTitle() const { return settingsPage::thresholdTitle(inputs().smartSystemModeActive); }
    QString thresholdValue() const;
    QString thresholdCaption() const { return settingsPage::thresholdCaption(inputs().smartSystemModeActive); }
    double limitFrom() const { return settingsPage::limitRange(inputs().smartSystemModeActive).from; }
    double limitTo() const { return settingsPage::limitRange(inputs().smartSystemModeActive).to; }
    double limit() const { return inputs().chargeLimit; }
    bool limitOutOfRange() const;
    bool showsEmergencyStop() const;

    QVariantList profileRows() const;
    QVariantList sailingChoices() const;
    int sailingMode() const { return settingsPage::sailingModeFor(inputs().hysteresis, customChosen_); }
    bool sailingCustom() const;
    QString sailingExplanation() const;
    double hysteresis() const { return inputs().hysteresis; }
    QString bufferLine() const { return settingsPage::bufferLine(inputs().chargeLimit, inputs().hysteresis); }
    QString customBandLine() const { return settingsPage::customBandLine(inputs().hysteresis); }

    PageSettings* settings() { return &settings_; }
    QString lowBatteryValue() const { return settingsPage::lowBatteryValue(inputs().lowBatteryLimit); }
    QString lowBatteryExplanation() const { return settingsPage::lowBatteryExplanation(inputs().lowBatteryLimit); }
    QString lowBatteryNotifyLine() const { return settingsPage::lowBatteryNotifyLine(inputs().lowBatteryLimit); }
    bool launchAtLogin() const { return inputs().launchAtLogin; }

    bool nativeCompact() const { return nativeCard().compact; }
    QString nativeTitle() const { return nativeCard().title; }
    QString nativeSubtitle() const { return nativeCard().subtitle; }
    QVariantList nativeLines() const { return nativeCard().lines; }

    QString smcKind() const { return smcHealth().kind; }
    QString smcTitle() const { return smcHealth().title; }
    QString smcDetail() const { return smcHealth().detail; }
    QString appVersion() const { return settingsPage::versionText(inputs().appVersion); }
    bool updateChecking() const { return inputs().updateState == 1; }
    bool updateUpToDate() const { return inputs().updateState == 2; }
    // After a check the user asked for failed: what to say; empty otherwise.
    QString updateFailure() const;
    QString downloadLabel() const;

    // The page came on screen afresh: diagnostics hidden, the buffer's mode read from the hysteresis.
    Q_INVOKABLE void appeared();
    // A click on the header; with the diagnostics modifier it shows or hides the SMC health card.
    Q_INVOKABLE void headerClicked(int modifiers);
    // The header's context menu and the keyboard's Ctrl+Alt+D: the diagnostics without a click
    // that desktops take for moving the window.
    Q_INVOKABLE void toggleDiagnostics();
    // The SMC health card came on screen: it checks, then shows the probe's result.
    Q_INVOKABLE void diagnosticsAppeared();
    void smcProbed(bool success, std::uint8_t limit, const std::optional<QString>& error);

    // The user's edits.
    Q_INVOKABLE void editLimit(double limit);
    Q_INVOKABLE void chooseProfile(int profile);
    Q_INVOKABLE void chooseSailingMode(int mode);
    Q_INVOKABLE void editHysteresis(double band);

signals:
    // To the model (the binding connects them).
    void limitEdited(double limit);
    // Only while Smart System Mode is in force: the value for macOS's own limit.
    void nativeLimitEdited(double limit);
    void profileChosen(int profile);
    void sailingModeChosen(int mode);
    void hysteresisEdited(double band);
    void launchAtLoginEdited(bool on);
    void emergencyStopRequested();
    void checkForUpdatesRequested();
    void downloadRequested();
    void smcProbeRequested();

private:
    settingsPage::NativeCard nativeCard() const;
    settingsPage::SmcHealth smcHealth() const;

    bool showAdvancedDiagnostics_ = false;
    bool customChosen_ = false;
    bool smcLoading_ = true;
    bool smcSuccess_ = false;
    std::uint8_t smcLimit_ = 0;
    std::optional<QString> smcError_;
    PageInputs<Inputs> inputs_{*this};
    PageSettings settings_{{"lowBatteryLimit", "notifyOnLowBattery", "magsafeLEDEnabled", "forceAdvancedControl"},
                           this};
};
