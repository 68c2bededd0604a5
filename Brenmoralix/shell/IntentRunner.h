#pragma once

#include "Brenmoralix/shell/DaemonConnector.h"

#include "core/contract/DaemonSettings.h"

#include "platform/clock/Scheduler.h"

#include <QString>

#include <functional>
#include <memory>

// Carries one action to the service over a connection of its own, made the way the application
// makes its own (the service checks this client as it checks the application), and says once,
// on the main queue, how it went. Success means the service has the message: a settings record
// counts as taken once the service's answer to a state request sent after it on the same
// connection arrives (the service handles a connection's messages in order); a discharge once the
// service has agreed to it.
//
// Threads: make and use on the main queue. One runner carries one action.
class IntentRunner {
public:
    struct Outcome {
        bool success = false;
        QString message; // for the user: what happened, or why it failed
    };
    using Completion = std::function<void(const Outcome& outcome)>;

    static constexpr double kReplyTimeout = 5.0; // as the application waits for the service

    IntentRunner(DaemonConnector& connector, platform::Scheduler& scheduler);
    ~IntentRunner();
    IntentRunner(const IntentRunner&) = delete;
    IntentRunner& operator=(const IntentRunner&) = delete;

    // `done` says `successMessage` once the service has taken `settings`. With `endDischarge`, a
    // running discharge is ended first (none running is no failure).
    void sendSettings(const DaemonSettings& settings, const QString& successMessage, Completion done,
                      bool endDischarge = false);
    // A top-up: `settings` with the limit the service holds in force, which is the user's whether it
    // was set here or by the application; the top-up leaves it as it is. `done` as for sendSettings.
    void sendTopUp(const DaemonSettings& settings, const QString& successMessage, Completion done);
    // `done` says `successMessage` once the service has started discharging to `target`, or the
    // service's own reason when it refuses.
    void startDischarge(double target, const QString& successMessage, Completion done);
    // `done` says `successMessage` once the service has ended the running discharge, or the
    // service's own reason when it has none to end.
    void stopDischarge(const QString& successMessage, Completion done);

    // `done` says what `describe` makes of the service's current state.
    void readState(std::function<QString(const KXBatteryState&)> describe, Completion done);

    // What the user is told when the service cannot be reached; `detail` says how the link failed.
    static QString unreachableMessage(const QString& detail);

    struct Run;

private:
    std::shared_ptr<Run> startRun(Completion done);

    DaemonConnector& connector_;
    platform::Scheduler& scheduler_;
    std::shared_ptr<Run> run_;
};
