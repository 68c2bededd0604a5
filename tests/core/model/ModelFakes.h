#pragma once

#include "core/contract/BatteryDataSource.h"
#include "core/contract/DaemonClient.h"
#include "core/model/BatteryModel.h"
#include "core/model/ModelCollaborators.h"

#include <QString>

#include <optional>
#include <vector>

namespace modeltest {

// What the application's link client answers when there is no connection or no reply in time.
inline const QString kUnavailable = QStringLiteral("Daemon connection unavailable. Reinstall from the menu bar.");

// A service state that agrees with a fresh model: what the service answers a model that has just
// started, so that nothing in the model moves when it arrives.
inline KXBatteryState agreeingState() {
    KXBatteryState state;
    state.percentage = 70;
    state.powerSource = QStringLiteral("AC");
    state.customChargeLimit = 80;
    state.customHysteresis = 2;
    state.timeToFull = -1;
    state.timeToEmpty = -1;
    state.dischargeTarget = 80;
    state.calibrationAutoStartHour = 22;
    state.calibrationAutoEndHour = 7;
    return state;
}

// A service client that records every call and keeps the completions for the test to answer.
class FakeDaemonClient final : public DaemonClient {
public:
    std::vector<DaemonSettings> sentSettings;
    std::vector<OptionalStateReply> stateReplies;
    std::vector<HistoryReply> historyReplies;
    std::vector<NativeLimitReply> nativeLimitReplies;
    std::vector<BoolReply> toggleReplies;
    std::vector<BoolReply> blockReplies;
    std::vector<std::pair<double, ResultReply>> dischargeStarts;
    std::vector<ResultReply> dischargeCancels;
    std::vector<std::pair<std::pair<double, double>, ResultReply>> sailingStarts;
    std::vector<ResultReply> sailingCancels;
    std::vector<ResultReply> calibrationStarts;
    std::vector<ResultReply> calibrationCancels;

    void fetchCurrentState(OptionalStateReply completion) override { stateReplies.push_back(std::move(completion)); }
    void updateSettings(const DaemonSettings& settings) override { sentSettings.push_back(settings); }

    // The service's methods, reached through request() below.
    void getAnalyticsHistory(HistoryReply completion) { historyReplies.push_back(std::move(completion)); }
    void startDischargeMode(double target, ResultReply completion) {
        dischargeStarts.emplace_back(target, std::move(completion));
    }
    void cancelDischargeMode(ResultReply completion) { dischargeCancels.push_back(std::move(completion)); }
    void startSailingMode(double limit, double hysteresis, ResultReply completion) {
        sailingStarts.push_back({{limit, hysteresis}, std::move(completion)});
    }
    void cancelSailingMode(ResultReply completion) { sailingCancels.push_back(std::move(completion)); }
    void startCalibration(ResultReply completion) { calibrationStarts.push_back(std::move(completion)); }
    void cancelCalibration(ResultReply completion) { calibrationCancels.push_back(std::move(completion)); }
    void probeSMCConnection(ProbeReply completion) { completion(false, 0, kUnavailable); }
    void checkOptimizedBatteryCharging(ResultReply completion) { completion(false, kUnavailable); }
    void disableOptimizedBatteryCharging(ResultReply completion) { completion(false, kUnavailable); }
    void readNativeChargeLimit(NativeLimitReply completion) { nativeLimitReplies.push_back(std::move(completion)); }
    void blockCalibrationOverride(BoolReply completion) { blockReplies.push_back(std::move(completion)); }
    void toggleCharging(BoolReply completion) { toggleReplies.push_back(std::move(completion)); }

protected:
    void request(AnyDaemonCall call) override { deliverDaemonCall(*this, std::move(call)); }
};

// A battery reader whose readings the test delivers.
class FakeBatteryReader final : public BatteryDataSource {
public:
    std::function<void(const SharedBatteryState&)> onUpdate;
    int updateRequests = 0;

    void startMonitoring(std::function<void(const SharedBatteryState&)> handler) override {
        onUpdate = std::move(handler);
    }
    void update() override { ++updateRequests; }

    void deliver(double percentage, bool charging, const QString& source = QStringLiteral("AC")) {
        SharedBatteryState reading;
        reading.percentage = percentage;
        reading.isCharging = charging;
        reading.powerSource = source;
        reading.acWatts = 60;
        reading.batteryWatts = 20;
        onUpdate(reading);
    }
};

class RecordingReminders final : public CalibrationReminders {
public:
    std::vector<platform::WallTime> scheduled;
    int cancelled = 0;
    void scheduleCalibrationReminder(platform::WallTime after) override { scheduled.push_back(after); }
    void cancelCalibrationReminder() override { ++cancelled; }
};

class RecordingFleet final : public ModelFleetLink {
public:
    int starts = 0;
    int initialPublications = 0;
    int broadcasts = 0;
    std::vector<ProfileMirror> mirrors;
    void start(FleetLinkModel&) override { ++starts; }
    void publishInitialStatus(FleetLinkModel&, const BatteryHealthReading&) override { ++initialPublications; }
    void scheduleLocalBroadcast(FleetLinkModel&) override { ++broadcasts; }
    void mirrorProfile(const ProfileMirror& profile) override { mirrors.push_back(profile); }
    // Each command sent, with its answer still to give.
    std::vector<std::pair<RemoteCommand, std::function<void(std::optional<QString>)>>> commands;
    void sendRemoteCommand(RemoteCommand command, std::function<void(std::optional<QString>)> done) override {
        commands.emplace_back(std::move(command), std::move(done));
    }
};

class RecordingNotices final : public ModelNotices {
public:
    int modeChanges = 0;
    int visualLogicRuns = 0;
    int initialAnalytics = 0;
    void handleModeChange(BatteryModel&) override { ++modeChanges; }
    void applyVisualLogic(BatteryModel&) override { ++visualLogicRuns; }
    void recordInitialAnalytics(BatteryModel&) override { ++initialAnalytics; }
    // What the battery's health reads as; unknown unless a test sets it.
    BatteryHealthReading health;
    BatteryHealthReading readBatteryHealth() override { return health; }
};

} // namespace modeltest
