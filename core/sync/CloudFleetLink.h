#pragma once

#include "core/model/ModelCollaborators.h"
#include "core/model/SyncLinks.h"
#include "core/sync/CloudKitManager.h"
#include "core/sync/FleetFetchPacer.h"
#include "platform/log/Logger.h"

#include <QJsonObject>
#include <QPointer>

#include <functional>
#include <optional>

// The model's fleet hook on the cloud manager: this Mac's status on a 5 s cycle (and once shortly
// after start-up), the fleet's changes at once on a push, and every arriving record handed to the
// model's fleet state. A status that has not changed since its last confirmed save is saved again
// only once a minute (so other devices still see it alive), and while the database's push arrives
// the fleet is polled once a minute as a safety net rather than every cycle. It also makes sure this
// Mac holds the account's shared key, which the local transports need before any peer shows up.
//
// The cycle runs every 5 s while it has work: a changed status not yet confirmed saved, a fleet
// without the push, no shared key yet (these three only with a database), or a nearby peer
// connected. Otherwise it rests and runs once a minute, for the heartbeat and the safety-net poll:
// an idle Mac with sync on wakes for sync once a minute rather than twelve times. A change of
// anything the status carries, a command carried out or a peer that connects starts the 5 s cycle
// again at once, so a change still goes out within one cycle.
//
// A push fetches the zone's changes since the last fetch at once, unless the fleet holds the change
// it names already (a server's push carries a status save's record, which the fleet takes with no
// read when nothing came between: see `CloudFleetFetch::handleRemoteNotification`) or it comes in a
// burst (`FleetFetchPacer`): a change reaches this Mac within the time of one small read at most,
// and a hundred Macs saving in turn cost it three fetches a second at most.
//
// Each cycle also hands this Mac's local state payload to the nearby transports, and so does a burst
// of readings, once, 0.3 s after its last reading, when it changed what a peer shows of the payload
// (the whole percent, the charging state; see `LocalState::showsAs`): a battery that charges moves its reading
// by a fraction of a percent every poll, and each broadcast is sealed for Bluetooth and logged. The
// cycle's broadcast still goes out every cycle, fresh, so a peer's copy is never older than a cycle.
// It also reads this Mac's own record for commands other devices wrote
// into it (with the fleet: every cycle without the push, on each push and once a minute with it);
// those go to the command gate like the nearby transports' commands, and what passes the gate comes
// back here to be carried out on the model.
//
// After every settings push this Mac's profile goes into its own record as remote-control keys,
// signed by this Mac (so it never obeys it when it reads the record back), and is offered to the
// local network, where peers take an untargeted command for nobody; other devices read it as this
// Mac's settings. Main queue only.
class CloudFleetLink final : public ModelFleetLink, public devicesync::FleetReports, public devicesync::RemoteCommands {
public:
    static constexpr double kCycleSeconds = 5.0;
    static constexpr double kQuietSeconds = 60.0;
    static constexpr double kLocalBroadcastDelaySeconds = 0.3;
    // A push in a burst (after `FleetFetchPacer::kBurstFetches` fetches within this time) waits for
    // the rest of it, so that the pushes of the burst make one fetch.
    static constexpr double kPushSettleSeconds = FleetFetchPacer::kSettleSeconds;

    // What the link reaches beyond the cloud manager; each may be left empty.
    struct Nearby {
        // Hands the local state's text, written once, to every nearby transport.
        std::function<void(const QByteArray&)> broadcast;
        // The gate every command read from this Mac's own record passes.
        devicesync::RemoteCommands* commands = nullptr;
        // The host's name the user sees; nothing when it has none.
        std::function<std::optional<QString>()> hostName;
        // When the last command was carried out, as kept across restarts: the status record says
        // so from the first save of a run, not only after the run's first command.
        std::function<std::optional<platform::WallTime>()> lastAppliedCommand;
        // Whether a nearby peer is connected, which wants the state on every cycle.
        std::function<bool()> hasPeers;
    };

    explicit CloudFleetLink(platform::Scheduler& scheduler);
    ~CloudFleetLink() override;

    // The manager, made with this link as its fleet reports. It may come after the model started
    // the link: the initial status and the latest profile mirror asked for before it go out then.
    void attach(CloudKitManager& manager);
    void attachNearby(Nearby nearby);

    void start(FleetLinkModel& model) override;
    void publishInitialStatus(FleetLinkModel& model, const BatteryHealthReading& health) override;
    void scheduleLocalBroadcast(FleetLinkModel& model) override;
    void mirrorProfile(const ProfileMirror& profile) override;
    void sendRemoteCommand(RemoteCommand command, std::function<void(std::optional<QString>)> done) override;

    // A command that passed the gate: carried out on the model.
    void apply(const SharedBatteryState& command, devicesync::Source source) override;

    void report(const SharedBatteryState& record, devicesync::Source source) override;
    void forget(const QString& deviceID, devicesync::Source source) override;

    // A nearby peer connected or left: while one is connected the cycle does not rest.
    void nearbyConnectivityChanged(bool connected);
    // Whether the cycle rests, running once a minute.
    bool isResting() const { return resting_; }

    // The status values this Mac's status gives. Health that is not known stays absent.
    static CloudKitManager::StatusValues statusOf(const SyncedStatus& status, const BatteryHealthReading& health);
    // The state this Mac sends its nearby peers: the values of its thirteen keys.
    struct LocalState {
        QString deviceID;
        double percentage = 0;
        bool isCharging = false;
        QString thermalState;
        // Also sent as the applied charge limit.
        double chargeLimit = 0;
        double lowBatteryLimit = 0;
        bool appleMode = false;
        bool storageMode = false;
        double profileEditedAt = 0;
        QString deviceName;
        // Seconds since 1970 when it was taken.
        double lastUpdate = 0;

        // Its wire text, written once for every nearby transport straight from these values: the
        // compact JSON object, byte for byte as Qt's writer writes the same object (peers read it).
        QByteArray text() const;
        // Whether a peer shows the two alike: all of them but the moment each was taken, with the
        // percentage to the whole percent.
        bool showsAs(const LocalState& other) const;
    };
    // This Mac's local state as its status stands at `now`.
    static LocalState localState(const SyncedStatus& status, const QString& deviceID,
                                 const std::optional<QString>& hostName, platform::WallTime now);

private:
    void cycle();
    // The cycle at its 5 s period, or resting at one run a minute.
    void runCycleEvery(double seconds);
    // Something the status carries may have changed: a resting cycle starts again if it did.
    void wakeCycle();
    CloudKitManager::StatusValues currentStatus() const;
    // The fleet's changes, into the model; `done` once they are there.
    void fetchFleet(bool afterPush, std::function<void()> done);
    // The fleet's states, fetched or carried by a push, into the model and the status line.
    void showFleet(const std::vector<SharedBatteryState>& states, bool afterPush);
    void fetchSharedKey();
    // The local state as the model stands now; nothing without a model, a manager or a transport.
    std::optional<LocalState> currentLocalState() const;
    void broadcastLocalState();
    // Whether the local state now differs from the last one handed over in what a peer shows.
    bool localStateChanged() const;
    void readOwnRecord();
    void fetchRemoteMacState();

    platform::Scheduler& scheduler_;
    QPointer<CloudKitManager> manager_;
    QPointer<FleetLinkModel> model_;
    platform::WorkItem timer_;
    platform::WorkItem localBroadcast_;
    // The last local state handed to the nearby transports.
    std::optional<LocalState> lastLocalState_;
    Nearby nearby_;
    std::optional<platform::WallTime> lastAppliedCommand_;
    // Asked for before the manager was attached.
    bool initialStatusDue_ = false;
    std::optional<ProfileMirror> pendingProfile_;
    std::optional<platform::WallTime> lastOwnRecordCommand_;
    QMetaObject::Connection pushConnection_;
    QMetaObject::Connection carriedConnection_;
    FleetFetchPacer fleetFetches_;
    std::optional<CloudKitManager::StatusValues> handed_;
    platform::WallTime handedAt_;
    std::optional<platform::MonotonicTime> lastFleetPoll_;
    bool resting_ = false;
    std::vector<QMetaObject::Connection> statusConnections_;
    bool hasSharedKey_ = false;
    bool sharedKeyFetchRunning_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    platform::Logger log_{QStringLiteral("FleetSync")};
};
