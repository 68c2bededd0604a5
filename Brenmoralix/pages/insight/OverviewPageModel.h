#pragma once

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/pages/insight/HardwareBatteryInfo.h"

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/ChargeScheduleRule.h"

#include <QDate>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What the overview page shows from the model.
struct OverviewInputs {
    double percentage = 0;
    bool charging = false;
    QString powerSource = QStringLiteral("Battery"); // "AC" on mains
    int thermalState = 0;                            // ThermalMonitorService::ThermalState
    qint64 timeToFull = -1;
    qint64 timeToEmpty = -1;
    qint64 timeToLimit = -1;
    bool limitEnabled = true;
    double chargeLimit = 80;
    bool precisionHold = false;
    int nativeLimit = 0;
    QString overrideReason;
    bool adaptiveModeEnabled = false;
    std::vector<KXHistorySnapshot> history;
    QString powerDrainJSON;
    std::vector<ChargeScheduleRule> scheduleRules;
    bool operator==(const OverviewInputs&) const = default;
};

// The overview page's view model: header, quick-status strip, metric cards, battery trend,
// forecast and coach. Chart points are given in unit coordinates (0...1 across and down), which the
// view scales to its chart's size. Main thread only.
// Not final: QML registers a default-constructible type by deriving from it.
class OverviewPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString overrideBanner READ overrideBanner NOTIFY changed)
    Q_PROPERTY(double percentage READ percentage NOTIFY changed)
    Q_PROPERTY(bool charging READ charging NOTIFY changed)
    Q_PROPERTY(QString powerStateText READ powerStateText NOTIFY changed)
    Q_PROPERTY(QString limitCaption READ limitCaption NOTIFY changed)
    Q_PROPERTY(QString stripLimit READ stripLimit NOTIFY changed)
    Q_PROPERTY(QString thermalName READ thermalName NOTIFY changed)
    Q_PROPERTY(QString thermalColor READ thermalColor NOTIFY changed)
    Q_PROPERTY(QString stripTime READ stripTime NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    Q_PROPERTY(QString trendTitle READ trendTitle NOTIFY changed)
    Q_PROPERTY(QVariantList trendLine READ trendLine NOTIFY changed)
    Q_PROPERTY(QVariantList trendArea READ trendArea NOTIFY changed)
    Q_PROPERTY(QStringList trendDates READ trendDates NOTIFY changed)
    Q_PROPERTY(QVariantList forecastStats READ forecastStats NOTIFY changed)
    Q_PROPERTY(bool forecastHint READ forecastHint NOTIFY changed)
    Q_PROPERTY(QVariantList coachMessages READ coachMessages NOTIFY changed)
    Q_PROPERTY(bool coachIdle READ coachIdle NOTIFY changed)
    Q_PROPERTY(QString drainBadge READ drainBadge NOTIFY changed)
    Q_PROPERTY(QString drainBadgeColor READ drainBadgeColor NOTIFY changed)
    Q_PROPERTY(QVariantList drainMessages READ drainMessages NOTIFY changed)
    Q_PROPERTY(bool suggestionDue READ suggestionDue NOTIFY changed)
    Q_PROPERTY(QString suggestionText READ suggestionText NOTIFY changed)
    Q_PROPERTY(bool suggestionCreated READ suggestionCreated NOTIFY changed)

public:
    using Inputs = OverviewInputs;
    // `today` gives the date the replacement quarter counts from.
    explicit OverviewPageModel(std::function<QDate()> today = &QDate::currentDate, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }
    // The battery's facts as the registry read gave them (nothing: none, or not read yet).
    void setHardwareInfo(const std::optional<HardwareBatteryInfo>& info);

    QString statusText() const;
    QString overrideBanner() const;
    double percentage() const { return inputs().percentage; }
    bool charging() const { return inputs().charging; }
    // Under the ring: charging, else where the power comes from (on mains at the limit the Mac is
    // not on its battery).
    QString powerStateText() const;
    QString limitCaption() const;
    QString stripLimit() const;
    QString thermalName() const;
    QString thermalColor() const;
    QString stripTime() const;
    QVariantList cards() const;
    QString trendTitle() const;
    QVariantList trendLine() const;
    QVariantList trendArea() const;
    QStringList trendDates() const;
    QVariantList forecastStats() const;
    bool forecastHint() const;
    QVariantList coachMessages() const;
    bool coachIdle() const;
    QString drainBadge() const;
    QString drainBadgeColor() const;
    QVariantList drainMessages() const;
    bool suggestionDue() const;
    QString suggestionText() const;
    bool suggestionCreated() const;

    // The page came on screen: the battery's facts are read again.
    Q_INVOKABLE void appeared();
    // "Create Automatically": the overnight rule goes to the schedule unless it already holds it.
    Q_INVOKABLE void createNightModeRule();

signals:
    void hardwareReadRequested();
    void ruleCreationRequested(const ChargeScheduleRule& rule);

private:
    struct Coach;
    // The coach's findings, worked out from the history once per change of the inputs.
    const Coach& coach() const;

    std::function<QDate()> today_;
    std::optional<HardwareBatteryInfo> hardwareInfo_;
    bool created_ = false;
    mutable std::shared_ptr<const Coach> coach_;
    PageInputs<Inputs> inputs_{*this};
};
