#include "Brenmoralix/shell/IntentRunner.h"

#include "core/model/LimitInForce.h"

#include <mutex>

namespace {

// The action's connection answers nothing the service sends: it only carries the one message.
class QuietClient final : public BrenmoralixClientProtocol {
public:
    void batteryStateDidChange(const KXBatteryState&) override {}
};

} // namespace

// One action in flight: completes once, whichever of answer, link failure and time-out comes
// first.
struct IntentRunner::Run : std::enable_shared_from_this<Run> {
    Run(platform::Scheduler& scheduler, Completion done) : scheduler(scheduler), done(std::move(done)) {}

    // Any thread.
    void finish(Outcome outcome) {
        {
            std::lock_guard lock(mutex);
            if (finished)
                return;
            finished = true;
        }
        timeout.cancel();
        scheduler.post([self = shared_from_this(), outcome = std::move(outcome)] {
            if (self->done)
                self->done(outcome);
            // The link goes with the run, once nothing can answer any more.
            self->link.reset();
        });
    }
    void failOnLink(const platform::ipc::Error& error) { finish({false, unreachableMessage(error.description())}); }

    platform::Scheduler& scheduler;
    Completion done;
    std::shared_ptr<QuietClient> client = std::make_shared<QuietClient>();
    std::shared_ptr<DaemonLink> link; // main queue only
    platform::WorkItem timeout;
    std::mutex mutex;
    bool finished = false;
};

namespace {

// The service's end of the run's connection; a call that fails ends the run with the failure.
auto proxyOf(const std::shared_ptr<IntentRunner::Run>& run) {
    return run->link->proxy([weak = std::weak_ptr<IntentRunner::Run>(run)](const platform::ipc::Error& failure) {
        if (const auto alive = weak.lock())
            alive->failOnLink(failure);
    });
}

// The answer to a request that succeeds or is refused: `successMessage`, or `refusal` with the
// service's reason.
ResultReply resultFor(const std::shared_ptr<IntentRunner::Run>& run, const QString& successMessage,
                      const QString& refusal) {
    return [weak = std::weak_ptr<IntentRunner::Run>(run), successMessage,
            refusal](bool success, const std::optional<QString>& message) {
        const auto alive = weak.lock();
        if (!alive)
            return;
        if (success)
            alive->finish({true, successMessage});
        else
            alive->finish({false, refusal.arg(message.value_or(QStringLiteral("no reason given")))});
    };
}

} // namespace

IntentRunner::IntentRunner(DaemonConnector& connector, platform::Scheduler& scheduler)
    : connector_(connector), scheduler_(scheduler) {}

IntentRunner::~IntentRunner() {
    if (run_)
        run_->timeout.cancel();
}

QString IntentRunner::unreachableMessage(const QString& detail) {
    QString reason = detail.trimmed();
    if (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    if (!reason.isEmpty())
        reason[0] = reason[0].toLower();
    return QStringLiteral("Cannot reach the Brenmoralix service (%1). Check that it is installed and running.")
        .arg(reason);
}

std::shared_ptr<IntentRunner::Run> IntentRunner::startRun(Completion done) {
    Q_ASSERT(scheduler_.isMainQueue());
    auto run = std::make_shared<Run>(scheduler_, std::move(done));
    run_ = run;
    DaemonConnector::Handlers handlers;
    handlers.exported = run->client;
    // The connection's own end and a call's failure say the same, whichever is seen first.
    handlers.onInvalidated = [weak = std::weak_ptr<Run>(run)] {
        if (const auto alive = weak.lock())
            alive->failOnLink({platform::ipc::ErrorCode::ConnectionInvalid, {}});
    };
    handlers.onInterrupted = [weak = std::weak_ptr<Run>(run)] {
        if (const auto alive = weak.lock())
            alive->failOnLink({platform::ipc::ErrorCode::ConnectionInterrupted, {}});
    };
    run->timeout = scheduler_.postAfter(platform::seconds(kReplyTimeout), [weak = std::weak_ptr<Run>(run)] {
        if (const auto alive = weak.lock())
            alive->finish(
                {false, QStringLiteral("The Brenmoralix service did not answer within %1 s.").arg(kReplyTimeout)});
    });
    run->link = connector_.connect(std::move(handlers));
    return run;
}

namespace {

// Sends `json` on the run's connection and finishes the run once the service has taken it.
void sendRecord(const std::shared_ptr<IntentRunner::Run>& run, const QByteArray& json, const QString& successMessage,
                bool endDischarge) {
    const auto proxy = proxyOf(run);
    // The service handles a connection's messages in order: the record is taken with the discharge
    // already ended, and the state asked after both answers once both are done.
    if (endDischarge)
        proxy->cancelDischargeMode([](bool, const std::optional<QString>&) {});
    proxy->updateSettingsJSON(QString::fromUtf8(json));
    proxy->getBatteryState([weak = std::weak_ptr<IntentRunner::Run>(run), successMessage](const KXBatteryState& state) {
        const auto alive = weak.lock();
        if (!alive)
            return;
        // The battery refused the limit: nothing was done, whatever the service now asks of it.
        if (!state.limitRefusal.isEmpty())
            alive->finish({false, QStringLiteral("Not done: %1.")
                                      .arg(limitInForceNote(state.limitInForce, qRound(state.customChargeLimit),
                                                            state.limitRefusal))});
        // In force but not on the service's disk: a restart would lose it, which "done" would hide.
        else if (!state.settingsSaveFailure.isEmpty())
            alive->finish({false, QStringLiteral("%1 But the service could not save it (%2): it holds until the "
                                                 "service restarts, and is saved as soon as the disk takes it.")
                                      .arg(successMessage, state.settingsSaveFailure)});
        else if (state.limitInForce != 0)
            alive->finish({true, QStringLiteral("%1 The battery holds %2.")
                                     .arg(successMessage,
                                          limitInForceNote(state.limitInForce, qRound(state.customChargeLimit), {}))});
        else
            alive->finish({true, successMessage});
    });
}

std::optional<QByteArray> recordText(const std::shared_ptr<IntentRunner::Run>& run, const DaemonSettings& settings) {
    QString error;
    std::optional<QByteArray> json = settings.toJson(&error);
    if (!json)
        run->finish({false, QStringLiteral("The settings record cannot be written: %1").arg(error)});
    return json;
}

} // namespace

void IntentRunner::sendSettings(const DaemonSettings& settings, const QString& successMessage, Completion done,
                                bool endDischarge) {
    auto run = startRun(std::move(done));
    if (const std::optional<QByteArray> json = recordText(run, settings))
        sendRecord(run, *json, successMessage, endDischarge);
}

void IntentRunner::sendTopUp(const DaemonSettings& settings, const QString& successMessage, Completion done) {
    auto run = startRun(std::move(done));
    proxyOf(run)->getBatteryState(
        [weak = std::weak_ptr<Run>(run), settings, successMessage](const KXBatteryState& state) {
            const auto alive = weak.lock();
            if (!alive)
                return;
            DaemonSettings topUp = settings;
            topUp.customChargeLimit = state.customChargeLimit;
            if (const std::optional<QByteArray> json = recordText(alive, topUp))
                sendRecord(alive, *json, successMessage, false);
        });
}

void IntentRunner::startDischarge(double target, const QString& successMessage, Completion done) {
    auto run = startRun(std::move(done));
    const auto proxy = proxyOf(run);
    proxy->startDischargeMode(
        target, resultFor(run, successMessage, QStringLiteral("The Brenmoralix service refused the discharge: %1")));
}

void IntentRunner::stopDischarge(const QString& successMessage, Completion done) {
    auto run = startRun(std::move(done));
    const auto proxy = proxyOf(run);
    proxy->cancelDischargeMode(
        resultFor(run, successMessage, QStringLiteral("The Brenmoralix service stopped no discharge: %1")));
}

void IntentRunner::readState(std::function<QString(const KXBatteryState&)> describe, Completion done) {
    auto run = startRun(std::move(done));
    proxyOf(run)->getBatteryState(
        [weak = std::weak_ptr<Run>(run), describe = std::move(describe)](const KXBatteryState& state) {
            if (const auto alive = weak.lock())
                alive->finish({true, describe(state)});
        });
}
