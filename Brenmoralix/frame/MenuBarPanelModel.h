#pragma once

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/frame/PanelFormatting.h"
#include "Brenmoralix/frame/PanelOverlays.h"
#include "Brenmoralix/frame/Theme.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

// What the menu-bar panel shows from the application model.
struct PanelInputs {
    // Whether the battery has been read at all; without a reading the panel says so rather than
    // showing the placeholders below as a charge, a power source or a flow.
    bool hasReading = true;
    double percentage = 0;
    bool isCharging = false;
    bool isAppleRecommendedModeEnabled = true;
    double chargeLimit = 80;
    qint64 timeToFull = 0;
    qint64 timeToEmpty = 0;
    qint64 timeToLimit = 0;
    QString thermalState = QStringLiteral("Nominal");
    QString powerSource = QStringLiteral("Unknown");
    double acWatts = 0;
    double batteryWatts = 0;
    std::optional<double> degradationRatePerMonth;
    // As the battery reports it; none until a reading carried one.
    std::optional<qint64> cycleCount;
    bool isTemporaryOverrideEnabled = false;
    // Whether the application has a link to the service; without one the service's own readings
    // are unknown and the user's changes wait for it.
    bool isServiceReachable = true;
    bool operator==(const PanelInputs&) const = default;
};

// What the menu-bar panel shows and what its limit slider changes. The shell keeps the inputs in
// step with the application model (ModelPanelBinding) and passes slider edits back to it; the
// QML views only read the outputs and call setChargeLimitFromSlider().
class MenuBarPanelModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT

    // Inputs, from the model.
    Q_PROPERTY(bool hasReading READ hasReading NOTIFY changed)
    Q_PROPERTY(double percentage READ percentage NOTIFY changed)
    Q_PROPERTY(bool isCharging READ isCharging NOTIFY changed)
    Q_PROPERTY(bool isAppleRecommendedModeEnabled READ isAppleRecommendedModeEnabled WRITE
                   setAppleRecommendedModeFromSwitch NOTIFY changed)
    Q_PROPERTY(double chargeLimit READ chargeLimit NOTIFY changed)
    Q_PROPERTY(bool isServiceReachable READ isServiceReachable NOTIFY changed)
    Q_PROPERTY(bool isTemporaryOverrideEnabled READ isTemporaryOverrideEnabled NOTIFY changed)

    // Outputs.
    Q_PROPERTY(QString timeLabel READ timeLabel NOTIFY changed)
    Q_PROPERTY(QString percentLabel READ percentLabel NOTIFY changed)
    Q_PROPERTY(QString limitLabel READ limitLabel NOTIFY changed)
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    Q_PROPERTY(QString serviceNotice READ serviceNotice NOTIFY changed)
    Q_PROPERTY(double sliderMin READ sliderMin CONSTANT)
    Q_PROPERTY(double sliderMax READ sliderMax CONSTANT)
    Q_PROPERTY(double sliderStep READ sliderStep CONSTANT)
    Q_PROPERTY(int tickMarkCount READ tickMarkCount CONSTANT)
    Q_PROPERTY(QString quickChargeSymbol READ quickChargeSymbol NOTIFY changed)
    Q_PROPERTY(QString quickChargeTitle READ quickChargeTitle NOTIFY changed)
    Q_PROPERTY(QString quickChargeColorRole READ quickChargeColorRole NOTIFY changed)
    Q_PROPERTY(QVariantList thresholdItems READ thresholdItems CONSTANT)
    Q_PROPERTY(QVariantList appearanceOptions READ appearanceOptions CONSTANT)

    // The two layers over the column.
    Q_PROPERTY(ToastState* toast READ toast CONSTANT)
    Q_PROPERTY(ConflictState* conflict READ conflict CONSTANT)

public:
    using Inputs = PanelInputs;

    explicit MenuBarPanelModel(QObject* parent = nullptr);
    MenuBarPanelModel(platform::Scheduler& scheduler, QObject* parent);

    const Inputs& inputs() const { return inputs_.value(); }
    // Takes new values from the model; emits changed() only when something differs.
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    bool hasReading() const { return inputs().hasReading; }
    double percentage() const { return inputs().percentage; }
    bool isCharging() const { return inputs().isCharging; }
    bool isAppleRecommendedModeEnabled() const { return inputs().isAppleRecommendedModeEnabled; }
    double chargeLimit() const { return inputs().chargeLimit; }
    bool isServiceReachable() const { return inputs().isServiceReachable; }
    bool isTemporaryOverrideEnabled() const { return inputs().isTemporaryOverrideEnabled; }

    QString timeLabel() const;
    QString percentLabel() const;
    QString limitLabel() const { return panel::limitLabel(inputs().chargeLimit); }
    // The tiles as maps with icon, label, value, sub and colorRole: four, or three while the battery
    // has not given its cycle count. Without the service its thermal reading is unknown: that tile
    // shows a dash rather than the last value it sent.
    QVariantList tiles() const;
    // What the panel says while the service cannot be reached; empty while it can.
    QString serviceNotice() const;
    double sliderMin() const { return panel::kLimitSliderMin; }
    double sliderMax() const { return panel::kLimitSliderMax; }
    double sliderStep() const { return panel::kLimitSliderStep; }
    int tickMarkCount() const { return panel::tickMarkCount(sliderMin(), sliderMax(), sliderStep()); }
    QString quickChargeSymbol() const { return quickChargeLook().symbol; }
    QString quickChargeTitle() const { return quickChargeLook().title; }
    QString quickChargeColorRole() const { return quickChargeLook().colorRole; }
    // The gear menu's fixed limits: maps with title and limit.
    QVariantList thresholdItems() const;
    QVariantList appearanceOptions() const { return themeModeOptions(); }
    ToastState* toast() { return &toast_; }
    ConflictState* conflict() { return &conflict_; }

    // A movement of the slider: snapped to a whole percent within 50...100 and handed to the model
    // (limitEdited) when it differs from the limit shown. A limit from elsewhere that lies outside
    // the range (the service's own can be 20) stays until the user moves the slider.
    Q_INVOKABLE void setChargeLimitFromSlider(double value);
    // The switch in the slider row.
    void setAppleRecommendedModeFromSwitch(bool enabled);
    // The quick-charge button: the model starts or stops the temporary full charge.
    Q_INVOKABLE void toggleQuickCharge() { emit quickChargeToggled(); }
    // A fixed limit from the gear menu: written as it is, also when it equals the limit shown, as
    // any choice of the user is.
    Q_INVOKABLE void chooseThreshold(double limit);
    // "Launch Dashboard →" and "Dashboard Settings...".
    Q_INVOKABLE void openDashboard() { emit dashboardRequested(); }
    // The footer's power button.
    Q_INVOKABLE void quit() { emit quitRequested(); }
    // Escape on the panel: the owner closes it where it drops down from the tray.
    Q_INVOKABLE void closePanel() { emit closeRequested(); }
    // What the tray item's tooltip says: the charge and what the battery is doing ("80 % — held at
    // limit"), or that there is no reading.
    QString trayToolTip() const;

signals:
    // The user set a new limit; the owner writes it to the model.
    void limitEdited(double limit);
    void appleRecommendedModeEdited(bool enabled);
    void quickChargeToggled();
    // The owner brings the dashboard window forward, or opens it.
    void dashboardRequested();
    void quitRequested();
    void closeRequested();

private:
    panel::QuickChargeLook quickChargeLook() const { return panel::quickChargeLook(isTemporaryOverrideEnabled()); }

    PageInputs<PanelInputs> inputs_{*this};
    ToastState toast_;
    ConflictState conflict_;
};

// The formatting rules for views that have no panel model (the ring, the status widget).
class PanelFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;
    Q_INVOKABLE QString formatTime(qint64 minutes) const { return panel::formatTime(minutes); }
    Q_INVOKABLE QString percentLabel(double percentage) const { return panel::percentLabel(percentage); }
    Q_INVOKABLE double arcFillEnd(double percentage) const { return panel::arcFillEnd(percentage); }
    Q_INVOKABLE QString widgetTimeString(bool isCharging, qint64 timeToLimit, qint64 timeToFull) const {
        return panel::widgetTimeString(isCharging, timeToLimit, timeToFull);
    }
};
