#pragma once

#include "Brenmoralix/frame/PageSettings.h"
#include "Brenmoralix/frame/PageViewModel.h"

#include "core/contract/CalendarTriggerRule.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

// The rules of the automation page and its discharge card, each a pure function of what they show.
namespace automationPage {

// The travel card's status line, while travel detection is on.
struct CalendarStatus {
    bool shown = false;
    QString icon;
    QString color; // "orange", "accent" or "green"
    QString text;
};
CalendarStatus calendarStatus(bool smartContext, bool accessGranted, const std::optional<CalendarTriggerRule>& active);

// The charge as the card counts it: its whole part, the fraction dropped.
int wholeCharge(double percentage);

// The discharge target's slider. Its upper end stays below the charge, so every target it offers can
// be reached by discharging; below 21% there is no such target and the card says so.
struct TargetRange {
    int from;
    int to;
    bool possible;
};
TargetRange targetRange(double percentage);
// The target the card offers when it comes on screen: five points below the charge, 95 at most,
// within the slider's range.
int initialTarget(double percentage);
bool canStart(double percentage, double target);
// Why Start cannot be pressed; empty when it can.
QString startBlockedReason(double percentage, double target);
QString drainLine(double percentage, double target);
// The running discharge's progress, 0 to 1, from the charge it started at.
double progress(double startCharge, double percentage, double target);

} // namespace automationPage

// What the automation page shows from the application model.
struct AutomationInputs {
    bool smartContext = false;
    bool calibrationIdle = true;
    bool calendarAccessGranted = false;
    std::optional<CalendarTriggerRule> activeCalendarRule;
    bool appleSilicon = false;
    double percentage = 50;
    bool dischargeActive = false;
    double dischargeTarget = 80;
    // Why the last cancel was refused; the discharge goes on and the card says so.
    std::optional<QString> cancelError;
    bool operator==(const AutomationInputs&) const = default;
};

// The automation page's view model: the three automation switches and the discharge card. Main
// thread only. Not final: QML registers a default-constructible type by deriving from it.
class AutomationPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    // The switches with no rule of the page's own.
    Q_PROPERTY(PageSettings* settings READ settings CONSTANT)
    Q_PROPERTY(bool smartContext READ smartContext NOTIFY changed)
    Q_PROPERTY(bool calendarStatusShown READ calendarStatusShown NOTIFY changed)
    Q_PROPERTY(QString calendarStatusIcon READ calendarStatusIcon NOTIFY changed)
    Q_PROPERTY(QString calendarStatusColor READ calendarStatusColor NOTIFY changed)
    Q_PROPERTY(QString calendarStatusText READ calendarStatusText NOTIFY changed)
    // The discharge card.
    Q_PROPERTY(bool showsDischargeCard READ showsDischargeCard NOTIFY changed)
    Q_PROPERTY(bool dischargeCardEnabled READ dischargeCardEnabled NOTIFY changed)
    Q_PROPERTY(bool dischargeActive READ dischargeActive NOTIFY changed)
    Q_PROPERTY(int target READ target NOTIFY changed)
    Q_PROPERTY(int targetFrom READ targetFrom NOTIFY changed)
    Q_PROPERTY(int targetTo READ targetTo NOTIFY changed)
    Q_PROPERTY(bool targetPossible READ targetPossible NOTIFY changed)
    Q_PROPERTY(QString targetLabel READ targetLabel NOTIFY changed)
    Q_PROPERTY(QString drainLine READ drainLine NOTIFY changed)
    Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
    Q_PROPERTY(QString startBlockedReason READ startBlockedReason NOTIFY changed)
    Q_PROPERTY(QString currentLine READ currentLine NOTIFY changed)
    Q_PROPERTY(QString runningTargetLine READ runningTargetLine NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString cancelError READ cancelError NOTIFY changed)

public:
    using Inputs = AutomationInputs;
    using PageViewModel::PageViewModel;

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs);

    PageSettings* settings() { return &settings_; }
    bool smartContext() const { return inputs().smartContext; }
    bool calendarStatusShown() const { return calendarStatus().shown; }
    QString calendarStatusIcon() const { return calendarStatus().icon; }
    QString calendarStatusColor() const { return calendarStatus().color; }
    QString calendarStatusText() const { return calendarStatus().text; }

    bool showsDischargeCard() const { return inputs().appleSilicon; }
    bool dischargeCardEnabled() const { return inputs().calibrationIdle; }
    bool dischargeActive() const { return inputs().dischargeActive; }
    int target() const { return target_; }
    int targetFrom() const { return automationPage::targetRange(inputs().percentage).from; }
    int targetTo() const { return automationPage::targetRange(inputs().percentage).to; }
    bool targetPossible() const { return automationPage::targetRange(inputs().percentage).possible; }
    QString targetLabel() const { return QString::number(target_) + u'%'; }
    QString drainLine() const { return automationPage::drainLine(inputs().percentage, target_); }
    bool canStart() const { return automationPage::canStart(inputs().percentage, target_); }
    QString startBlockedReason() const { return automationPage::startBlockedReason(inputs().percentage, target_); }
    QString currentLine() const;
    QString runningTargetLine() const;
    double progress() const;
    QString cancelError() const { return inputs().cancelError.value_or(QString()); }

    // The page came on screen: the card offers its starting target again.
    Q_INVOKABLE void appeared();
    // The user's edits.
    Q_INVOKABLE void editTarget(double target);
    Q_INVOKABLE void startDischarge();

signals:
    // To the model (the binding connects them).
    void smartContextEdited(bool on);
    void dischargeRequested(double target);
    void cancelDischargeRequested();

private:
    automationPage::CalendarStatus calendarStatus() const {
        return automationPage::calendarStatus(inputs().smartContext, inputs().calendarAccessGranted,
                                              inputs().activeCalendarRule);
    }

    int target_ = 80;
    // The charge when this page first saw the running discharge, the start of its progress bar.
    std::optional<double> dischargeStartCharge_;
    PageInputs<Inputs> inputs_{*this};
    PageSettings settings_{{"isAdaptiveModeEnabled", "stopChargingOnSleep"}, this};
};
