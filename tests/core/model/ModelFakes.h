#pragma once

#include "core/contract/BatteryDataSource.h"
#include "core/contract/DaemonClient.h"
#include "core/model/BatteryModel.h"
#include "core/model/ModelCollaborators.h"

#include <QString>

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace modeltest {

// What the application's link client answers when there is no connection or no reply in time.
inline const QString& kUnavailable = kDaemonUnavailableMessage;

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

// A service client that records every call and keeps the completions for the test to answer: one
// log per method of the service's table, whose entries hold the call's arguments and its reply.
// The SMC probe and macOS's optimized-charging check and switch are answered at once, as the link
// client answers them with no service behind it.
class FakeDaemonClient final : public DaemonClient {
public:
    std::vector<DaemonSettings> sentSettings;
    std::vector<OptionalStateReply> stateReplies;

    void fetchCurrentState(OptionalStateReply completion) override { stateReplies.push_back(std::move(completion)); }
    void updateSettings(const DaemonSettings& settings) override { sentSettings.push_back(settings); }

    // The calls of `Method` so far, oldest first: calls<daemon_method::startDischargeMode>().
    template <class Method> std::vector<contract::methods::Call<Method>>& calls() {
        return std::get<std::vector<contract::methods::Call<Method>>>(logs_);
    }

protected:
    void request(AnyDaemonCall call) override {
        std::visit(
            [this]<class One>(One&& one) {
                using Made = std::decay_t<One>;
                if constexpr (kAnsweredAtOnce<Made>)
                    std::apply(one.reply, contract::methods::NoAnswer<typename Made::Reply>::values());
                else if constexpr (!std::is_same_v<Made, std::monostate>)
                    std::get<std::vector<Made>>(logs_).push_back(std::forward<One>(one));
            },
            std::move(call));
    }

private:
    template <class Made>
    static constexpr bool kAnsweredAtOnce =
        std::is_same_v<Made, contract::methods::Call<daemon_method::probeSMCConnection>> ||
        std::is_same_v<Made, contract::methods::Call<daemon_method::checkOptimizedBatteryCharging>> ||
        std::is_same_v<Made, contract::methods::Call<daemon_method::disableOptimizedBatteryCharging>>;
    // One log per alternative of AnyDaemonCall, that is per row of the table.
    template <class... Made> static std::tuple<std::vector<Made>...> logsOf(std::variant<std::monostate, Made...>);
    decltype(logsOf(std::declval<AnyDaemonCall>())) logs_;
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
