/*
 * Keeps a connection to the service alive and carries commands out and events in. XPCClient is a
 * thin front; its Core holds the link, the back-off and the version check. A command takes the
 * current link, wraps its completion so that it runs once, and goes out through a proxy. Pushed
 * states and connection changes arrive on other queues and are posted to the main queue before
 * they reach the client's callbacks. When a link is lost, connectionInvalidated drops it and
 * schedules setupConnection again, which also starts the next version check.
 */
#include "Brenmoralix/shell/XPCClient.h"

#include "platform/log/Logger.h"
#include "platform/notifications/NotificationCenter.h"

#include <QUuid>

#include <algorithm>
#include <mutex>
#include <tuple>

namespace {

const platform::Logger& log() {
    static const platform::Logger logger(QStringLiteral("XPCClient"));
    return logger;
}

void logFailure(const platform::ipc::Error& error) {
    log().error(QStringLiteral("[XPC] call failed: %1").arg(error.description()));
}

// Completion state shared by the reply, the transport error and the time-out of one command.
template <typename... Args> struct ReplyGuard {
    // Needed because the reply and the time-out may run on different queues at the same moment;
    // the one that sets `fired` first wins.
    std::mutex mutex;
    bool fired = false;
    std::function<void(Args...)> completion;
};

// The process's notification centre. It knows no critical level, so a critical notice is shown
// at the highest level it has.
void postToNotificationCenter(const RelayedNotice& notice, std::function<void(const QString&)> done) {
    namespace n = platform::notifications;
    n::Request request;
    request.identifier = notice.identifier;
    request.content.title = notice.title;
    request.content.body = notice.body;
    request.content.defaultSound = true;
    request.content.categoryIdentifier = notice.categoryIdentifier;
    request.content.level = notice.interruptionLevel == 0   ? n::InterruptionLevel::Passive
                            : notice.interruptionLevel == 1 ? n::InterruptionLevel::Active
                                                            : n::InterruptionLevel::TimeSensitive;
    n::NotificationCenter::current().add(request, std::move(done));
}

} // namespace

// Lives apart from XPCClient so that handlers and scheduled work can outlast the client. Long
// waits and connection handlers hold it weakly and do nothing once it is gone; short posts to the
// main queue hold it strongly, so there they test owner_ before calling back.
class XPCClient::Core final : public BrenmoralixClientProtocol, public std::enable_shared_from_this<Core> {
public:
    Core(XPCClient* owner, platform::Scheduler& scheduler, std::unique_ptr<DaemonConnector> connector,
         NoticePoster postNotice)
        : owner_(owner), scheduler_(scheduler), connector_(std::move(connector)), postNotice_(std::move(postNotice)) {}

    // Main queue only.
    void detachOwner() { owner_ = nullptr; }

    void setupConnection() {
        // Each connection gets its own number, captured by its handlers, so that
        // connectionInvalidated can tell which connection an event belongs to.
        const std::uint64_t generation = ++lastGeneration_;
        DaemonConnector::Handlers handlers;
        handlers.exported = weak_from_this();
        // The service went away (a restart, a kill): the connection is made again at once and with
        // growing pauses while it stays away, rather than only when the application next sends.
        handlers.onInterrupted = [weak = weak_from_this(), generation] {
            log().error(QStringLiteral("[XPC] Daemon connection interrupted"));
            if (const auto core = weak.lock())
                core->connectionInvalidated(generation);
        };
        handlers.onInvalidated = [weak = weak_from_this(), generation] {
            if (const auto core = weak.lock())
                core->connectionInvalidated(generation);
        };
        auto link = connector_->connect(std::move(handlers));
        {
            // The link and its number change under one lock, so an invalidation on another queue
            // never compares its number with that of a different link.
            std::lock_guard lock(mutex_);
            link_ = std::move(link);
            currentGeneration_ = generation;
        }
        scheduler_.postAfter(platform::seconds(kVersionCheckDelay), [weak = weak_from_this()] {
            if (const auto core = weak.lock())
                core->checkVersion();
        });
    }

    void reconnectNow() {
        {
            std::lock_guard lock(mutex_);
            // The back-off is reset even when a link is held, so that the next loss starts from
            // the short pause. A retry already scheduled needs no cancelling: when it fires it
            // finds the new link and does nothing.
            reconnectDelay_ = kInitialReconnectDelay;
            if (link_)
                return;
        }
        log().info(QStringLiteral("[XPC] Service installed, connecting now"));
        setupConnection();
    }

    std::shared_ptr<DaemonLink> link() const {
        std::lock_guard lock(mutex_);
        // Returns a shared copy, so a caller can go on using the link after the lock is released,
        // even if connectionInvalidated resets link_ meanwhile.
        return link_;
    }

    double reconnectDelay() const {
        std::lock_guard lock(mutex_);
        return reconnectDelay_;
    }

    // A completion that runs once: whichever of reply, transport error and time-out comes first.
    // The time-out is always scheduled and does nothing once the call has completed.
    template <typename... Args, typename... Failure>
    std::function<void(Args...)> guardOnce(std::function<void(Args...)> completion, Failure... failure) {
        // Owned jointly by the returned function and the scheduled time-out, so it lasts until
        // both are gone, whichever ends the call.
        auto guard = std::make_shared<ReplyGuard<Args...>>();
        guard->completion = std::move(completion);
        std::function<void(Args...)> guarded = [guard](Args... args) {
            std::function<void(Args...)> run;
            {
                std::lock_guard lock(guard->mutex);
                if (guard->fired)
                    return;
                guard->fired = true;
                // Moved out under the lock but run after it is released, so the completion may
                // take its time or send another command. The move also frees what the completion
                // captured as soon as it has run, although the time-out keeps the guard until it
                // fires.
                run = std::move(guard->completion);
            }
            if (run)
                run(std::forward<Args>(args)...);
        };
        // The failure values are copied into the closure, since the caller's own are gone when it
        // runs.
        scheduler_.postAfter(platform::seconds(kReplyTimeout), [guarded, failure...] { guarded(failure...); });
        return guarded;
    }

    // The handing of `Method` with `arguments` to the proxy, for sendGuarded.
    template <class Method, class Arguments> static auto handTo(Arguments arguments) {
        return [arguments = std::move(arguments)](BrenmoralixDaemonProxy& proxy,
                                                  const typename contract::methods::Call<Method>::Reply& done) {
            contract::methods::Call<Method>{arguments, done}.deliver(proxy);
        };
    }
    // A call whose reply has a failure value (contract::methods::NoAnswer) is guarded by it; the
    // version and the state are answered only when the service answers.
    template <class Method, class Arguments, class Reply> void sendGuardedCall(Arguments arguments, Reply completion) {
        // Chosen at compile time from the reply type. In the guarded branch the tuple of failure
        // values is spread into separate arguments, one for each parameter of the reply.
        if constexpr (contract::methods::Guarded<Reply>) {
            std::apply(
                [&](auto... failure) {
                    sendGuarded(std::move(completion), handTo<Method>(std::move(arguments)), std::move(failure)...);
                },
                contract::methods::NoAnswer<Reply>::values());
        } else if (const auto current = link()) {
            // No time-out is set here: without a link or after a transport error the completion is
            // simply never run, so a caller must not wait for it.
            handTo<Method>(std::move(arguments))(*current->proxy(logFailure), completion);
        }
    }

    // Sends one guarded command: `send` gets the proxy and the guarded completion.
    template <typename... Args, typename Send, typename... Failure>
    void sendGuarded(std::function<void(Args...)> completion, Send send, Failure... failure) {
        // Guarded before the link is looked up, so that all outcomes go through the same one-shot
        // function. Without a link, done runs here at once with the failure, and the time-out 5 s
        // later finds `fired` set and returns.
        auto done = guardOnce<Args...>(std::move(completion), failure...);
        const auto current = link();
        if (!current) {
            done(failure...);
            return;
        }
        // The error handler shares `done` with the reply, so an error that follows a reply is
        // logged but does not complete the command a second time.
        auto proxy = current->proxy([done, failure...](const platform::ipc::Error& error) {
            logFailure(error);
            done(failure...);
        });
        send(*proxy, done);
    }

    // One call of the table, guarded by its reply's failure.
    template <class Method> void send(contract::methods::Call<Method> call) {
        // A one-way method has no reply to wait for, so it gets neither guard nor time-out; a
        // transport error is only logged, and without a link the call is dropped.
        if constexpr (contract::methods::Shape<typename Method::Signature>::oneWay) {
            if (const auto current = link())
                std::move(call).deliver(*current->proxy(logFailure));
        } else {
            sendGuardedCall<Method>(std::move(call.arguments), std::move(call.reply));
        }
    }

    // BrenmoralixClientProtocol, on the connection's queue.
    void batteryStateDidChange(const KXBatteryState& state) override {
        {
            // A pushed state shows that the service is reachable, so the next loss starts from the
            // shortest pause again.
            std::lock_guard lock(mutex_);
            reconnectDelay_ = kInitialReconnectDelay;
        }
        // The state is captured by value because the reference is not certain to outlive this
        // call. owner_ is tested inside the closure, on the main queue, as the client may be
        // destroyed before it runs.
        scheduler_.post([self = shared_from_this(), state] {
            if (self->owner_ && self->owner_->onStateChange)
                self->owner_->onStateChange(state);
        });
    }

    void calibrationProgressDidUpdate(const QString&, double, qint64) override {
        // The application reads calibration progress from the state record.
    }

    void sendLocalNotification(const QString& id, const QString& title, const QString& body,
                               const QString& categoryIdentifier, qint64 interruptionLevel) override {
        RelayedNotice notice;
        // The UUID gives two notices with the same service id different identifiers. The log below
        // names the bare id, which is the one the service knows.
        notice.identifier = id + QUuid::createUuid().toString(QUuid::WithoutBraces);
        notice.title = title;
        notice.body = body;
        notice.categoryIdentifier = categoryIdentifier;
        // The service's "active" notices are shown time-sensitive; a level outside the platform's
        // four is treated as the ordinary active level.
        if (interruptionLevel == 1)
            notice.interruptionLevel = 2;
        else if (interruptionLevel >= 0 && interruptionLevel <= 3)
            notice.interruptionLevel = interruptionLevel;
        else
            notice.interruptionLevel = 1;
        // Does not test owner_: a notice already relayed is still posted when the client has gone
        // in the meantime.
        scheduler_.post([self = shared_from_this(), notice, id] {
            self->postNotice_(notice, [id](const QString& error) {
                if (!error.isEmpty())
                    log().error(QStringLiteral("Failed to send notification '%1': %2").arg(id, error));
            });
        });
    }

private:
    void checkVersion() {
        // The link may have been lost during the delay; the next setupConnection schedules a check
        // of its own.
        const auto current = link();
        if (!current)
            return;
        auto proxy = current->proxy({});
        proxy->getProtocolVersion([weak = weak_from_this()](qint64 version) {
            const auto core = weak.lock();
            if (!core)
                return;
            // On a mismatch the link is kept, but the back-off is not reset and
            // onConnectionChange(true) is not called, so the application is not told that it is
            // connected.
            if (version != kBrenmoralixProtocolVersion) {
                log().fault(QStringLiteral("[XPC] PROTOCOL MISMATCH: app=%1 daemon=%2. Settings sync will fail. "
                                           "Restart daemon.")
                                .arg(kBrenmoralixProtocolVersion)
                                .arg(version));
                return;
            }
            {
                std::lock_guard lock(core->mutex_);
                core->reconnectDelay_ = kInitialReconnectDelay;
            }
            log().info(QStringLiteral("[XPC] Protocol version %1 OK").arg(version));
            // The connected event is raised here rather than in setupConnection, so it means that
            // the service has answered with the matching version, not merely that a link was made.
            core->scheduler_.post([core] {
                if (core->owner_ && core->owner_->onConnectionChange)
                    core->owner_->onConnectionChange(true);
            });
        });
    }

    void connectionInvalidated(std::uint64_t generation) {
        double delay = 0;
        {
            std::lock_guard lock(mutex_);
            // A late invalidation of a connection that was already replaced (or already given up,
            // after its interruption) must not tear down the healthy one or start a second
            // reconnect cycle.
            if (generation != currentGeneration_ || !link_)
                return;
            // Dropping the link also makes the second event of the same connection harmless: an
            // interruption followed by an invalidation carries the same number, finds link_ empty
            // and returns above.
            link_.reset();
            // Doubled before use, so from the base of 2 the first pause is 4 s, then 8, 16 and 32;
            // the next doubling gives 64 and is cut to 60.
            reconnectDelay_ = std::min(reconnectDelay_ * 2, kMaxReconnectDelay);
            delay = reconnectDelay_;
        }
        log().error(QStringLiteral("[XPC] Daemon connection invalidated, reconnecting in %1s").arg(delay));
        scheduler_.post([self = shared_from_this()] {
            if (self->owner_ && self->owner_->onConnectionChange)
                self->owner_->onConnectionChange(false);
        });
        // Held weakly, since a pause of up to 60 s should not keep the Core alive after its
        // client.
        scheduler_.postAfter(platform::seconds(delay), [weak = weak_from_this()] {
            const auto core = weak.lock();
            // A connection made meanwhile (reconnectNow) stays.
            if (core && core->owner_ && !core->link())
                core->setupConnection();
        });
    }

    XPCClient* owner_; // main queue only; null once the client is gone
    platform::Scheduler& scheduler_;
    std::unique_ptr<DaemonConnector> connector_;
    NoticePoster postNotice_;

    // Guards link_, currentGeneration_ and reconnectDelay_, which the main queue and the
    // connection's queue both use. It is not recursive and is released before anything is posted
    // or called back.
    mutable std::mutex mutex_;
    std::shared_ptr<DaemonLink> link_;
    std::uint64_t currentGeneration_ = 0;
    double reconnectDelay_ = kInitialReconnectDelay;
    std::uint64_t lastGeneration_ = 0; // main queue only
};

XPCClient::XPCClient() : XPCClient(Options{}) {}

XPCClient::XPCClient(Options options) {
    platform::Scheduler& scheduler = options.scheduler ? *options.scheduler : platform::Scheduler::shared();
    auto connector = options.connector ? std::move(options.connector) : makeIpcDaemonConnector();
    NoticePoster poster = options.postNotice ? std::move(options.postNotice) : NoticePoster(postToNotificationCenter);
    core_ = std::make_shared<Core>(this, scheduler, std::move(connector), std::move(poster));
    // Must follow make_shared: inside Core's constructor weak_from_this() would still be empty,
    // and the handlers would never reach the Core.
    core_->setupConnection();
}

XPCClient::~XPCClient() {
    // Closures already posted may hold the Core beyond this point; with owner_ null they skip the
    // callbacks instead of calling into a destroyed client. This relies on destruction taking
    // place on the main queue, where owner_ is read.
    core_->detachOwner();
}

void XPCClient::reconnectNow() {
    core_->reconnectNow();
}

double XPCClient::reconnectDelay() const {
    return core_->reconnectDelay();
}

bool XPCClient::hasConnection() const {
    // True as soon as a link is stored, which is before checkVersion has had its answer.
    return core_->link() != nullptr;
}

void XPCClient::updateSettings(const DaemonSettings& settings) {
    const auto link = core_->link();
    // Nothing is queued: settings given while there is no link are dropped, and a later reconnect
    // does not send them.
    if (!link)
        return;
    const auto json = settings.toJson();
    if (!json) {
        log().error(QStringLiteral("[XPC] Failed to encode DaemonSettings to JSON"));
        return;
    }
    link->proxy(logFailure)->updateSettingsJSON(QString::fromUtf8(*json));
}

void XPCClient::fetchCurrentState(OptionalStateReply completion) {
    using Maybe = std::optional<KXBatteryState>;
    // Args is named explicitly so that the guarded function takes a reference to the optional. The
    // failure is an empty optional and each reply is wrapped in a filled one, so the caller can
    // tell no answer from any state.
    core_->sendGuarded<const Maybe&>(
        std::move(completion),
        [](BrenmoralixDaemonProxy& proxy, const std::function<void(const Maybe&)>& done) {
            proxy.getBatteryState([done](const KXBatteryState& state) { done(Maybe(state)); });
        },
        Maybe());
}

void XPCClient::request(AnyDaemonCall call) {
    std::visit(
        [this]<class One>(One&& one) {
            // std::visit needs a branch for each alternative; the empty one carries no call, so
            // nothing is sent for it.
            if constexpr (!std::is_same_v<std::decay_t<One>, std::monostate>)
                core_->send(std::forward<One>(one));
        },
        std::move(call));
}
