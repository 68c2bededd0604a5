#pragma once

#include "core/model/ModelEnums.h"
#include "core/services/ThermalMonitorService.h"

#include <QObject>
#include <QString>

// The fast-changing battery readings that the pages show. They live apart from the model so that a
// new reading wakes only the views that show readings. Every write announces a change, also of an
// equal value. Main thread only.
class BatteryLiveState final : public QObject {
    Q_OBJECT
    Q_PROPERTY(double percentage READ percentage WRITE setPercentage NOTIFY percentageChanged)
    Q_PROPERTY(
        ModelEnums::ChargingState chargingState READ chargingState WRITE setChargingState NOTIFY chargingStateChanged)
    Q_PROPERTY(QString thermalStateName READ thermalStateName NOTIFY thermalStateChanged)
    Q_PROPERTY(QString powerSource READ powerSource WRITE setPowerSource NOTIFY powerSourceChanged)
    Q_PROPERTY(qint64 timeToFull READ timeToFull WRITE setTimeToFull NOTIFY timeToFullChanged)
    Q_PROPERTY(qint64 timeToEmpty READ timeToEmpty WRITE setTimeToEmpty NOTIFY timeToEmptyChanged)
    Q_PROPERTY(qint64 timeToLimit READ timeToLimit WRITE setTimeToLimit NOTIFY timeToLimitChanged)
    Q_PROPERTY(double acWatts READ acWatts WRITE setAcWatts NOTIFY acWattsChanged)
    Q_PROPERTY(double batteryWatts READ batteryWatts WRITE setBatteryWatts NOTIFY batteryWattsChanged)
    Q_PROPERTY(double temperature READ temperature WRITE setTemperature NOTIFY temperatureChanged)
    Q_PROPERTY(bool isCharging READ isCharging WRITE setIsCharging NOTIFY isChargingChanged)

public:
    using ThermalState = ThermalMonitorService::ThermalState;

    explicit BatteryLiveState(QObject* parent = nullptr);

    double percentage() const { return percentage_; } // percent of full charge
    ChargingState chargingState() const { return chargingState_; }
    ThermalState thermalState() const { return thermalState_; }
    QString thermalStateName() const; // "Nominal", "Fair", "Serious", "Critical"
    QString powerSource() const { return powerSource_; }
    qint64 timeToFull() const { return timeToFull_; }   // minutes; -1: no estimate
    qint64 timeToEmpty() const { return timeToEmpty_; } // minutes; -1: no estimate
    qint64 timeToLimit() const { return timeToLimit_; } // minutes; -1: no estimate
    double acWatts() const { return acWatts_; }
    double batteryWatts() const { return batteryWatts_; }
    double temperature() const { return temperature_; } // degrees Celsius
    bool isCharging() const { return isCharging_; }

    void setPercentage(double value);
    void setChargingState(ChargingState value);
    void setThermalState(ThermalState value);
    void setPowerSource(const QString& value);
    void setTimeToFull(qint64 value);
    void setTimeToEmpty(qint64 value);
    void setTimeToLimit(qint64 value);
    void setAcWatts(double value);
    void setBatteryWatts(double value);
    void setTemperature(double value);
    void setIsCharging(bool value);

signals:
    void percentageChanged();
    void chargingStateChanged();
    void thermalStateChanged();
    void powerSourceChanged();
    void timeToFullChanged();
    void timeToEmptyChanged();
    void timeToLimitChanged();
    void acWattsChanged();
    void batteryWattsChanged();
    void temperatureChanged();
    void isChargingChanged();

private:
    double percentage_ = 50;
    ChargingState chargingState_ = ChargingState::idle;
    ThermalState thermalState_ = ThermalState::nominal;
    QString powerSource_ = QStringLiteral("Battery");
    qint64 timeToFull_ = -1;
    qint64 timeToEmpty_ = -1;
    qint64 timeToLimit_ = -1;
    double acWatts_ = 0;
    double batteryWatts_ = 0;
    double temperature_ = 25;
    bool isCharging_ = false;
};
