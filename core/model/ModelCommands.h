#pragma once

#include "core/contract/DaemonClient.h"
#include "core/model/BatteryLiveState.h"
#include "core/model/ModelProperties.h"
#include "core/model/ServiceState.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"

#include <QObject>
#include <QString>

#include <optional>

// The commands the pages send to the service: charging on or off, discharge, the sailing band and
// the calibration; and when the model last sent its settings. Each shows its outcome in the service state (or, for a
// refused calibration, in `calibrationError`); the service's next state tells the truth in any case. Replies hop to the
// main queue and hold this object weakly. Main thread only.
class ModelCommands final : public QObject {
    Q_OBJECT

public:
    ModelCommands(platform::Scheduler& scheduler, ServiceState& service, BatteryLiveState& live,
                  QObject* parent = nullptr);

    // The client the commands go through; none leaves every command unsent.
    void setClient(DaemonClient* client) { client_ = client; }

    Q_INVOKABLE void toggleCharging();
    Q_INVOKABLE void startDischarge(double targetPercentage);
    Q_INVOKABLE void cancelDischarge();
    Q_INVOKABLE void startSailingMode(double limit, double hysteresis);
    Q_INVOKABLE void cancelSailingMode();
    Q_INVOKABLE void startCalibration();
    Q_INVOKABLE void cancelCalibration();
    Q_INVOKABLE void blockCalibrationOverride();

private:
    // The reply of a cancel: `onSuccess` runs only when the service did cancel; a refusal is shown.
    ResultReply cancelReply(const QString& what, std::function<void(ModelCommands&)> onSuccess);
    template <class... Args, class Work> std::function<void(Args...)> onMainQueue(Work work) {
        return model::onMainQueue<Args...>(scheduler_, this, std::move(work));
    }

    platform::Scheduler& scheduler_;
    ServiceState& service_;
    BatteryLiveState& live_;
    DaemonClient* client_ = nullptr;
    platform::Logger logger_{QStringLiteral("BatteryModel")};

    // Why the last calibration could not be started; none after a start is asked for.
    BRX_OBSERVABLE_OPTIONAL(QString, calibrationError, CalibrationError)
    // Why the last cancel (discharge, sailing band, calibration) was refused; none after one succeeds.
    BRX_OBSERVABLE_OPTIONAL(QString, cancelError, CancelError)
    // When the model last sent its settings record.
    BRX_OBSERVABLE_OPTIONAL(platform::WallTime, lastSettingsPushDate, LastSettingsPushDate)
};
