#pragma once

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/frame/PanelFormatting.h"
#include "Brenmoralix/frame/PanelOverlays.h"
#include "Brenmoralix/frame/Theme.h"

#include <QObject>
#include <QString>
#include <QVarLengthArray>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

// What the menu-bar panel shows from the application model.
struct PanelInputs {
    // Whether the battery has been read at all; without a reading the panel says so rather than
    // showing the placeholders below as a charge, a power source or a flow.
    bool hasReading = true;
    // Whether the machine has a battery at all; without one there is no reading to wait for.
    bool hasBattery = true;
    double percentage = 0;
    bool isCharging = false;
    bool isAppleRecommendedModeEnabled = true;
    double chargeLimit = 80;
    qint64 timeToFull = 0;
    qint64 timeToEmpty = 0;
    qint64 timeToLimit = 0;
    QString thermalState = QStringLiteral("Nominal");
    // Whether the machine has a thermal sensor at all; without one its state says nothing.
    bool hasThermalSensor = true;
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
    // Why the service could not save the settings it holds; empty when it has them on its disk.
    QString settingsSaveFailure;
    // The limit the battery holds where it is not the one asked for (0 otherwise), and the machine's
    // words for a refused write of it.
    qint64 limitInForce = 0;
    QString limitRefusal;
    bool operator==(const PanelInputs&) const = default;
};

// What the menu-bar panel shows and what its limit slider changes. The shell keeps the inputs in
// step with the application model (ModelPanelBinding) and passes slider edits back to it; the
// QML views only read the outputs and call setChargeLimitFromSlider().
class MenuBarPanelModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT

    // Inputs, from the model. Each property announces itself only when its own value changed, and a
    // derived one only when its text or list did: a reading that moves the charge leaves the bindings
    // of everything else in the panel alone.
    Q_PROPERTY(bool hasReading READ hasReading NOTIFY hasReadingChanged)
    Q_PROPERTY(double percentage READ percentage NOTIFY percentageChanged)
    Q_PROPERTY(bool isCharging READ isCharging NOTIFY isChargingChanged)
    Q_PROPERTY(bool isAppleRecommendedModeEnabled READ isAppleRecommendedModeEnabled WRITE
                   setAppleRecommendedModeFromSwitch NOTIFY isAppleRecommendedModeEnabledChanged)
    Q_PROPERTY(double chargeLimit READ chargeLimit NOTIFY chargeLimitChanged)
    Q_PROPERTY(bool isServiceReachable READ isServiceReachable NOTIFY isServiceReachableChanged)
    Q_PROPERTY(bool isTemporaryOverrideEnabled READ isTemporaryOverrideEnabled NOTIFY isTemporaryOverrideEnabledChanged)

    // Outputs.
    Q_PROPERTY(QString timeLabel READ timeLabel NOTIFY timeLabelChanged)
    Q_PROPERTY(QString percentLabel READ percentLabel NOTIFY percentLabelChanged)
    Q_PROPERTY(QString limitLabel READ limitLabel NOTIFY limitLabelChanged)
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY tilesChanged)
    Q_PROPERTY(QString serviceNotice READ serviceNotice NOTIFY serviceNoticeChanged)
    Q_PROPERTY(double sliderMin READ sliderMin CONSTANT)
    Q_PROPERTY(double sliderMax READ sliderMax CONSTANT)
    Q_PROPERTY(double sliderStep READ sliderStep CONSTANT)
    Q_PROPERTY(int tickMarkCount READ tickMarkCount CONSTANT)
    // The button's look follows the temporary full charge: its three parts change together.
    Q_PROPERTY(QString quickChargeSymbol READ quickChargeSymbol NOTIFY quickChargeLookChanged)
    Q_PROPERTY(QString quickChargeTitle READ quickChargeTitle NOTIFY quickChargeLookChanged)
    Q_PROPERTY(QString quickChargeColorRole READ quickChargeColorRole NOTIFY quickChargeLookChanged)
    Q_PROPERTY(QVariantList thresholdItems READ thresholdItems CONSTANT)
    Q_PROPERTY(QVariantList appearanceOptions READ appearanceOptions CONSTANT)

    // The two layers over the column.
    Q_PROPERTY(ToastState* toast READ toast CONSTANT)
    Q_PROPERTY(ConflictState* conflict READ conflict CONSTANT)

public:
    using Inputs = PanelInputs;

    explicit MenuBarPanelModel(QObject* parent = nullptr);
    MenuBarPanelModel(platform::Scheduler& scheduler, QObject* parent);

    const Inputs& inputs() const { return inputs_; }
    // Takes new values from the model. Announces each property whose value differs (a derived one
    // worked out again only when an input it reads differs), then changed(); nothing when nothing
    // differs.
    void setInputs(const Inputs& inputs);

    bool hasReading() const { return inputs().hasReading; }
    double percentage() const { return inputs().percentage; }
    bool isCharging() const { return inputs().isCharging; }
    bool isAppleRecommendedModeEnabled() const { return inputs().isAppleRecommendedModeEnabled; }
    double chargeLimit() const { return inputs().chargeLimit; }
    bool isServiceReachable() const { return inputs().isServiceReachable; }
    bool isTemporaryOverrideEnabled() const { return inputs().isTemporaryOverrideEnabled; }

    QString timeLabel() const { return shown_.timeLabel; }
    QString percentLabel() const { return shown_.percentLabel; }
    QString limitLabel() const { return shown_.limitLabel; }
    // The tiles as maps with icon, label, value, sub and colorRole: four, or three while the battery
    // has not given its cycle count. Without the service its thermal reading is unknown: that tile
    // shows a dash rather than the last value it sent. The list is made again only when a tile
    // differs: until then QML reads the same one.
    QVariantList tiles() const { return shown_.tileList; }
    // What the panel says while the service cannot be reached; empty while it can.
    QString serviceNotice() const { return shown_.serviceNotice; }
    double sliderMin() const { return panel::kLimitSliderMin; }
    double sliderMax() const { return panel::kLimitSliderMax; }
    double sliderStep() const { return panel::kLimitSliderStep; }
    int tickMarkCount() const { return panel::tickMarkCount(sliderMin(), sliderMax(), sliderStep()); }
    QString quickChargeSymbol() const { return shown_.quickCharge.symbol; }
    QString quickChargeTitle() const { return shown_.quickCharge.title; }
    QString quickChargeColorRole() const { return shown_.quickCharge.colorRole; }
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
    // limit"), or that there is no reading. Announced by trayToolTipChanged() when its text changed.
    QString trayToolTip() const { return shown_.trayToolTip; }

signals:
    void hasReadingChanged();
    void percentageChanged();
    void isChargingChanged();
    void isAppleRecommendedModeEnabledChanged();
    void chargeLimitChanged();
    void isServiceReachableChanged();
    void isTemporaryOverrideEnabledChanged();
    void timeLabelChanged();
    void percentLabelChanged();
    void limitLabelChanged();
    void tilesChanged();
    void serviceNoticeChanged();
    void quickChargeLookChanged();
    void trayToolTipChanged();

    // The user set a new limit; the owner writes it to the model.
    void limitEdited(double limit);
    void appleRecommendedModeEdited(bool enabled);
    void quickChargeToggled();
    // The owner brings the dashboard window forward, or opens it.
    void dashboardRequested();
    void quitRequested();
    void closeRequested();

private:
    // What the views read that is worked out from the inputs, kept until an input it reads changes.
    struct Derived {
        QString timeLabel;
        QString percentLabel;
        QString limitLabel;
        std::vector<panel::Tile> tiles;
        QVariantList tileList; // the tiles as QML reads them, made from `tiles`
        QString serviceNotice;
        panel::QuickChargeLook quickCharge;
        QString trayToolTip;
    };
    using Announce = void (MenuBarPanelModel::*)();
    using Announcements = QVarLengthArray<Announce, 16>;

    // Works out again each value of shown_ that reads an input where `before` and inputs_ differ
    // (every value, without `before`), and adds the signal of each that changed to `announce`.
    void derive(const Inputs* before, Announcements& announce);
    // Edits the inputs as the user did (the slider, the switch), announced like any change.
    template <class Edit> void edit(Edit change) {
        Inputs next = inputs_;
        change(next);
        setInputs(next);
    }

    QString workOutTimeLabel() const;
    QString workOutTrayToolTip() const;
    std::vector<panel::Tile> workOutTiles() const;

    Inputs inputs_;
    Derived shown_;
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
