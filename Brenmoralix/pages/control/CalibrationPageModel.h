#pragma once

#include "Brenmoralix/frame/PageViewModel.h"

#include "core/contract/CalibrationPhase.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// The rules of the calibration page, each a pure function of what it shows. Dates and times are
// read in the local time of `now` and written as `locale` writes them.
namespace calibrationPage {

bool isCharging(CalibrationPhase phase);
bool isInProgress(CalibrationPhase phase);

// "tonight at 21:00", "today at 09:00", "tomorrow at 00:30", "Tuesday at 21:00" or a date: the day
// named by the calendar days between `now` and `when`, so that the words stay right across midnight.
QString dayAndTime(const QDateTime& when, const QDateTime& now, const QLocale& locale);
QString opportunityHint(const QDateTime& window, const QDateTime& now, const QLocale& locale);
// How long ago a day was, in calendar days, weeks, months or years ("Today", "3 months ago").
QString relativeDay(const QDateTime& when, const QDateTime& now);
// A date in the locale's own order with the month's short name and no weekday ("Dec 15, 2026").
QString mediumDate(const QDate& date, const QLocale& locale);
// The next calibration: two calendar months after the last (31 December gives the end of February).
QDateTime nextCalibration(const QDateTime& last);

struct Phase {
    QString title;
    QString subtitle;
    QString symbol;
    bool completed;
};
Phase phase(CalibrationPhase phase, double percentage);

// One row of the steps card.
struct Step {
    int number;
    QString title;
    QString detail;
    bool done;
    bool active;
};
std::vector<Step> idleSteps();
std::vector<Step> activeSteps(CalibrationPhase phase, double percentage);

// The progress card of the active layout.
struct Progress {
    QString kind; // "", "plugIn", "discharging", "charging"
    QString title;
    QString figures;
    double value;
    QString minutesLine;
};
// A charging phase off mains is paused by the service until the charger is back, and says so rather
// than "Charging to full...".
Progress progress(CalibrationPhase phase, double percentage, double startPercentage, qint64 minutesRemaining,
                  bool onMains = true);

// The warning that macOS's own limit would stop the charge short; empty when there is none.
QString nativeLimitWarning(CalibrationPhase phase, quint8 nativeLimit);

// The line under the start button: {text, icon, colour}; empty text when there is nothing to say.
struct StatusLine {
    QString text;
    QString icon;
    QString color;
};
StatusLine statusLine(bool installed, const QString& powerSource);

QString autoStartDescription(const QString& windowMode, qint64 startHour, qint64 endHour);

} // namespace calibrationPage

// What the calibration page shows from the application model and the installer.
struct CalibrationInputs {
    CalibrationPhase phase = CalibrationPhase::idle;
    std::optional<QString> calibrationError;
    std::optional<QString> cancelError;
    bool recommended = false;
    bool urgent = false;
    QStringList reasons;
    std::optional<QDateTime> suggestedWindow;
    double percentage = 50;
    QString powerSource;
    double startPercentage = 0;
    qint64 minutesRemaining = 0;
    quint8 nativeChargeLimit = 0;
    std::optional<QDateTime> lastCalibration;
    bool reminder = false;
    bool autoTrigger = false;
    QString windowMode = QStringLiteral("systemManaged");
    qint64 autoStartHour = 22;
    qint64 autoEndHour = 7;
    bool installed = true;
    bool operator==(const CalibrationInputs&) const = default;
};

// The calibration page's view model: the idle and active layouts, the history card and the two
// alerts. Main thread only. Not final: QML registers a default-constructible type by deriving from it.
class CalibrationPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool drainAlert READ drainAlert NOTIFY changed)
    // Idle layout.
    Q_PROPERTY(bool bannerShown READ bannerShown NOTIFY changed)
    Q_PROPERTY(bool urgent READ urgent NOTIFY changed)
    Q_PROPERTY(QStringList reasons READ reasons NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString lastCalibratedText READ lastCalibratedText NOTIFY changed)
    Q_PROPERTY(QString lastCalibratedDate READ lastCalibratedDate NOTIFY changed)
    Q_PROPERTY(QString nextText READ nextText NOTIFY changed)
    Q_PROPERTY(bool overdue READ overdue NOTIFY changed)
    Q_PROPERTY(bool hasHistory READ hasHistory NOTIFY changed)
    Q_PROPERTY(bool reminder READ reminder NOTIFY changed)
    Q_PROPERTY(QVariantList idleSteps READ idleSteps CONSTANT)
    Q_PROPERTY(bool canStart READ canStart NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString statusIcon READ statusIcon NOTIFY changed)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)
    Q_PROPERTY(bool autoTrigger READ autoTrigger NOTIFY changed)
    Q_PROPERTY(bool customWindow READ customWindow NOTIFY changed)
    Q_PROPERTY(int autoStartHour READ autoStartHour NOTIFY changed)
    Q_PROPERTY(int autoEndHour READ autoEndHour NOTIFY changed)
    Q_PROPERTY(QString autoStartDescription READ autoStartDescription NOTIFY changed)
    // Active layout.
    Q_PROPERTY(QString phaseTitle READ phaseTitle NOTIFY changed)
    Q_PROPERTY(QString phaseSubtitle READ phaseSubtitle NOTIFY changed)
    Q_PROPERTY(QString phaseSymbol READ phaseSymbol NOTIFY changed)
    Q_PROPERTY(bool phaseCompleted READ phaseCompleted NOTIFY changed)
    Q_PROPERTY(bool spinning READ spinning NOTIFY changed)
    Q_PROPERTY(QString nativeLimitWarning READ nativeLimitWarning NOTIFY changed)
    Q_PROPERTY(QVariantList activeSteps READ activeSteps NOTIFY changed)
    Q_PROPERTY(QString progressKind READ progressKind NOTIFY changed)
    Q_PROPERTY(QString progressTitle READ progressTitle NOTIFY changed)
    Q_PROPERTY(QString progressFigures READ progressFigures NOTIFY changed)
    Q_PROPERTY(double progressValue READ progressValue NOTIFY changed)
    Q_PROPERTY(QString minutesLine READ minutesLine NOTIFY changed)
    Q_PROPERTY(QString cancelError READ cancelError NOTIFY changed)

public:
    using Inputs = CalibrationInputs;
    using Clock = std::function<QDateTime()>;
    using PageViewModel::PageViewModel;

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs);
    // The moment the page's dates are read against, and the locale they are written in.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    void setLocale(const QLocale& locale) { locale_ = locale; }

    bool active() const { return inputs().phase != CalibrationPhase::idle; }
    QString errorText() const { return inputs().calibrationError.value_or(QString()); }
    bool drainAlert() const { return drainAlert_; }

    bool bannerShown() const { return inputs().recommended; }
    bool urgent() const { return inputs().urgent; }
    QStringList reasons() const { return inputs().reasons; }
    QString hint() const;
    QString lastCalibratedText() const;
    QString lastCalibratedDate() const;
    QString nextText() const;
    bool overdue() const;
    bool hasHistory() const { return inputs().lastCalibration.has_value(); }
    bool reminder() const { return inputs().reminder; }
    QVariantList idleSteps() const;
    bool canStart() const { return inputs().installed; }
    QString statusText() const { return statusLine().text; }
    QString statusIcon() const { return statusLine().icon; }
    QString statusColor() const { return statusLine().color; }
    bool autoTrigger() const { return inputs().autoTrigger; }
    bool customWindow() const { return inputs().windowMode == QLatin1String("custom"); }
    int autoStartHour() const { return static_cast<int>(inputs().autoStartHour); }
    int autoEndHour() const { return static_cast<int>(inputs().autoEndHour); }
    QString autoStartDescription() const;

    QString phaseTitle() const { return phase().title; }
    QString phaseSubtitle() const { return phase().subtitle; }
    QString phaseSymbol() const { return phase().symbol; }
    bool phaseCompleted() const { return phase().completed; }
    bool spinning() const { return calibrationPage::isInProgress(inputs().phase); }
    QString nativeLimitWarning() const;
    QVariantList activeSteps() const;
    QString progressKind() const { return progress().kind; }
    QString progressTitle() const { return progress().title; }
    QString progressFigures() const { return progress().figures; }
    double progressValue() const { return progress().value; }
    QString minutesLine() const { return progress().minutesLine; }
    QString cancelError() const { return inputs().cancelError.value_or(QString()); }

    // The page came on screen or left it: only a crossing seen on screen raises the drain alert.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    Q_INVOKABLE void dismissDrainAlert();
    Q_INVOKABLE void stepStartHour(int steps);
    Q_INVOKABLE void stepEndHour(int steps);

signals:
    // To the model (the binding connects them).
    void startRequested();
    void cancelRequested();
    // The error alert's OK: the model's error is cleared.
    void errorAcknowledged();
    void reminderEdited(bool on);
    void autoTriggerEdited(bool on);
    void windowModeEdited(const QString& mode);
    void autoStartHourEdited(int hour);
    void autoEndHourEdited(int hour);

private:
    calibrationPage::Phase phase() const { return calibrationPage::phase(inputs().phase, inputs().percentage); }
    calibrationPage::Progress progress() const {
        // An unknown source (no reading yet) is not taken for the battery.
        const bool onMains = inputs().powerSource.isEmpty() || inputs().powerSource == QLatin1String("AC");
        return calibrationPage::progress(inputs().phase, inputs().percentage, inputs().startPercentage,
                                         inputs().minutesRemaining, onMains);
    }
    calibrationPage::StatusLine statusLine() const {
        return calibrationPage::statusLine(inputs().installed, inputs().powerSource);
    }
    QDateTime now() const { return clock_ ? clock_() : QDateTime::currentDateTime(); }

    Clock clock_;
    QLocale locale_;
    bool onScreen_ = false;
    bool drainAlert_ = false;
    PageInputs<Inputs> inputs_{*this};
};
