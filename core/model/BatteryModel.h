#pragma once

#include "core/contract/BatteryDataSource.h"
#include "core/contract/DaemonClient.h"
#include "core/contract/SharedBatteryState.h"
#include "core/model/BatteryLiveState.h"
#include "core/model/CalendarContextManager.h"
#include "core/model/ChargeScheduleManager.h"
#include "core/model/FleetState.h"
#include "core/model/ModelCollaborators.h"
#include "core/model/ModelCommands.h"
#include "core/model/ModelEnums.h"
#include "core/model/ModelProperties.h"
#include "core/model/ModelSettings.h"
#include "core/model/NoticeState.h"
#include "core/model/ServiceState.h"
#include "platform/calendar/EventStore.h"
#include "platform/clock/Scheduler.h"
#include "platform/log/Logger.h"
#include "platform/prefs/Preferences.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What the model works with besides the service client and the battery reader. Anything left
// empty gets its default: the shared scheduler, an in-memory preference domain (the application
// passes its own domain, which one object per process owns), the notification manager's reminder,
// and quiet collaborators for the parts that have none yet.
struct BatteryModelCollaborators {
    platform::Scheduler* scheduler = nullptr;
    std::shared_ptr<platform::Preferences> preferences; // the application's own domain
    std::shared_ptr<CalibrationReminders> reminders;
    std::shared_ptr<ModelNotices> notices;
    std::shared_ptr<ModelFleetLink> fleet;
    // The user's calendar; none reads as a calendar the user never allowed.
    std::shared_ptr<platform::calendar::EventStore> calendarStore;
    // Whether the battery reader reads the machine itself (a laptop's battery): only its readings are
    // shown then, never the service's record, which holds start values until the service has read
    // the battery, and holds them for good on a laptop without one.
    bool readerAlone = false;
};

// The application's one observable model of every setting and reading, composed of one observable
// object per concern, each with its own properties for the views: `settings` (the user's settings),
// `live` (the fast-changing readings), `service` (the service's reported state), `commands` (the
// commands to the service), `notices` (the local notices and simulation), `fleet` (the user's
// other devices), `schedule` (the weekday and hour rules, and the calendar override they give way
// to) and `calendar` (the calendar triggers). The model itself runs start-up, the intake of the service's state,
// macOS's own limit, and the settings push; it reaches the service only through its `DaemonClient`. Main thread
// only: callbacks from the service and the battery reader hop to the main queue first and hold the model weakly.
class BatteryModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(ModelSettings* settings READ settings CONSTANT)
    Q_PROPERTY(BatteryLiveState* live READ live CONSTANT)
    Q_PROPERTY(ServiceState* service READ service CONSTANT)
    Q_PROPERTY(ModelCommands* commands READ commands CONSTANT)
    Q_PROPERTY(NoticeState* notices READ notices CONSTANT)
    Q_PROPERTY(FleetState* fleet READ fleet CONSTANT)
    Q_PROPERTY(ChargeScheduleManager* schedule READ schedule CONSTANT)
    Q_PROPERTY(CalendarContextManager* calendar READ calendar CONSTANT)

public:
    using WallTime = platform::WallTime;
    using OptionalTime = std::optional<WallTime>;

    // The model's timing rules.
    static constexpr platform::Duration kSettingsDebounce = platform::milliseconds(500);
    static constexpr platform::Duration kFirstSettingsPush = platform::seconds(1.0);
    static constexpr platform::Duration kFirstStatusPublication = platform::seconds(3.0);
    static constexpr platform::Duration kLimitAdoptionQuietTime = platform::seconds(5.0);
    static constexpr double kLimitAdoptionThreshold = 0.5;
    static constexpr platform::Duration kNativeEditHoldOff = platform::seconds(6.0);
    static constexpr platform::Duration kNativeLimitPollPeriod = platform::seconds(15.0);

    // Takes ownership of both (either may be missing) and starts at once: reads the stored values,
    // asks the service for its state and history, starts the reader, the timers and the
    // collaborators, and pushes the settings record 1 s later.
    BatteryModel(std::unique_ptr<DaemonClient> daemonClient, std::unique_ptr<BatteryDataSource> batteryService,
                 BatteryModelCollaborators collaborators = {}, QObject* parent = nullptr);
    ~BatteryModel() override;

    ModelSettings* settings() const { return settings_; }
    BatteryLiveState* live() const { return live_; }
    ServiceState* service() const { return service_; }
    ModelCommands* commands() const { return commands_; }
    NoticeState* notices() const { return notices_; }
    FleetState* fleet() const { return fleet_; }
    ChargeScheduleManager* schedule() const { return schedule_; }
    CalendarContextManager* calendar() const { return calendar_; }

    // The readings of `live`, for callers that read the model alone.
    double percentage() const { return live_->percentage(); }
    ChargingState chargingState() const { return live_->chargingState(); }
    BatteryLiveState::ThermalState thermalState() const { return live_->thermalState(); }
    QString powerSource() const { return live_->powerSource(); }
    qint64 timeToFull() const { return live_->timeToFull(); }
    qint64 timeToEmpty() const { return live_->timeToEmpty(); }
    qint64 timeToLimit() const { return live_->timeToLimit(); }
    double acWatts() const { return live_->acWatts(); }
    double batteryWatts() const { return live_->batteryWatts(); }
    double temperature() const { return live_->temperature(); }
    bool isCharging() const { return live_->isCharging(); }
    // The battery's health, temperature and cycle count, read now.
    BatteryHealthReading readBatteryHealth() { return noticeLink_->readBatteryHealth(); }

    DaemonClient* daemonClient() const { return daemonClient_.get(); }
    // Replaces the service client; the new one gets the model's callbacks.
    void setDaemonClient(std::unique_ptr<DaemonClient> client);

    // Whether outside values are being applied; the collaborators set it while they apply another
    // device's state or command, so those writes do not count as local edits.
    bool isUpdatingFromDaemon() const { return settings_->isUpdatingFromOutside(); }
    void setUpdatingFromDaemon(bool updating) { settings_->setUpdatingFromOutside(updating); }

    // Replaces the history with the service's.
    Q_INVOKABLE void fetchHistory();
    // Asks the service for its current state once.
    void fetchInitialState();
    // Asks the battery reader for a reading now (it skips one within 1 s of the last).
    void requestReading();
    // The menu-bar slider changed the limit, which the service mirrors into macOS's own limit: for the
    // next 6 s the native value it still reports from before is not shown.
    Q_INVOKABLE void recordNativeEditTime();
    // Whether a view that shows macOS's own limit is on screen. The 15 s poll of that limit feeds
    // only such a view, so it runs while one shows (and the service supports the limit), with a
    // read at once when one appears; a closed panel and dashboard cost no wakeup for it. Shown
    // unless said otherwise.
    void setNativeLimitShown(bool shown);
    // Recomputes `live.timeToLimit` from the charge, the limit and the time to full.
    void recalculateTimeToLimit();

    // Sends the whole settings record to the service now and mirrors the profile to the other devices.
    Q_INVOKABLE void syncSettingsToDaemon();
    DaemonSettings currentSettings() const;

    // Whether the charge has reached the limit the Apple-recommended mode holds (never with it off).
    Q_INVOKABLE bool isLimitReached() const;

    // Asks another Mac of the user (by its device id) to hold its charge at `limit`, which must lie
    // within 20 to 100. How it went is in `fleet.lastCommandDeliveryError`: cleared when the command
    // goes out, set when it could not be delivered (and at once for a limit out of range). `done`, when
    // given, answers once on the main queue the same way: nothing when delivered, else why not.
    Q_INVOKABLE void setRemoteChargeLimit(const QString& deviceID, double limit) {
        setRemoteChargeLimit(deviceID, limit, {});
    }
    void setRemoteChargeLimit(const QString& deviceID, double limit, std::function<void(std::optional<QString>)> done);

    Q_INVOKABLE void toggleTemporaryOverride();
    Q_INVOKABLE void toggleAppleRecommendedMode();

    // The intake of one service state (normally through the client's callbacks).
    void updateFromState(const KXBatteryState& state);

private:
    void start();
    void setupXPCListeners();
    void checkFollowedNotices();
    void startHardwareMonitoring();
    void takeReading(const SharedBatteryState& reading);
    void updateNativeLimitObserver();
    void startNativeLimitPolling();
    void pollNativeChargeLimit();
    void restartSettingsDebounce();
    void followServiceOnceQuiet();
    // Starts evaluating the schedule's rules, once.
    void startScheduleEvaluation();
    void publishInitialStatus();
    bool isWithinNativeEditHoldOff() const;
    template <class... Args, class Work> std::function<void(Args...)> callbackOnMainQueue(Work work) {
        return model::onMainQueue<Args...>(scheduler_, this, std::move(work));
    }

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Preferences> preferences_;
    std::shared_ptr<ModelNotices> noticeLink_;
    std::shared_ptr<ModelFleetLink> fleetLink_;
    // What the fleet hook reaches of this model.
    FleetLinkModel* fleetView_ = nullptr;
    platform::Logger logger_{QStringLiteral("BatteryModel")};

    // The observable parts, children of the model.
    ModelSettings* settings_;
    BatteryLiveState* live_;
    ServiceState* service_;
    ModelCommands* commands_;
    NoticeState* notices_;
    FleetState* fleet_;
    ChargeScheduleManager* schedule_;
    CalendarContextManager* calendar_;
    // The model as the schedule rules see it; the rules hold it weakly.
    std::shared_ptr<ScheduleTarget> scheduleTarget_;

    std::unique_ptr<DaemonClient> daemonClient_;
    std::unique_ptr<BatteryDataSource> batteryService_;
    // Whether the application's own reader has given a reading. Until it has (a reader that finds no
    // battery never does), the service's records bring the readings, unless the reader is alone.
    bool readerHasRead_ = false;
    const bool readerAlone_;

    // Bookkeeping of the model's own operations.
    // Until a non-empty history has come from the service, each state asks for it again.
    bool hasServiceHistory_ = false;
    std::optional<platform::MonotonicTime> lastNativeEditTime_;
    // The schedule's rules are evaluated from the first time the user's limit is known on.
    bool scheduleEvaluating_ = false;
    platform::WorkItem nativeLimitPoll_;
    bool nativeLimitShown_ = true;
    platform::WorkItem pendingSettingsPush_;
    std::vector<platform::WorkItem> startupWork_;
    // The service pushes its record only when it changes, so the record a recent local edit held
    // back may stay the last one for long: it is taken again once that edit is quiet. Forgotten
    // with the connection, as a service out of reach says nothing about the user's edits.
    std::optional<KXBatteryState> lastServiceState_;
    // Whether a state record of the service has come since launch, or since the connection came back;
    // until then pushes wait (and `settingsPushHeld_` says one is waiting): what the model holds may
    // be older than what the service was given meanwhile (from the command line, say).
    bool heardFromService_ = false;
    bool settingsPushHeld_ = false;
    // When the connection was last lost: only the user's edits made since are newer than the service's
    // values when it is back.
    std::optional<platform::MonotonicTime> lostServiceAt_;
    platform::WorkItem quietFollowUp_;
    // The followed Mac's last reading its notices saw, by device id.
    std::optional<std::pair<QString, FollowedReading>> noticedFollowed_;
};
