#pragma once

#include "Brenmoralix/shell/DaemonConnector.h"

#include "core/contract/DaemonClient.h"

#include "platform/clock/Scheduler.h"

#include <functional>
#include <memory>
#include <optional>

// A notice the service asks the application to post for the logged-in user.
struct RelayedNotice {
    QString identifier; // the service's id followed by a fresh UUID
    QString title;
    QString body;
    QString categoryIdentifier;
    qint64 interruptionLevel = 0; // 0 passive, 1 active, 2 time-sensitive, 3 critical
};
// Posts a notice on the main queue; `done` gets empty text, or why the notification centre
// refused it.
using NoticePoster = std::function<void(const RelayedNotice& notice, std::function<void(const QString& error)> done)>;

// The application's end of the link to the service. It connects on construction under the
// service's identity requirement, checks the protocol version 0.5 s after every connect, reconnects
// after 4, 8, 16, 32 and then every 60 s while the service is unreachable, and completes every
// command exactly once: with the reply, or with the command's failure value when there is no
// connection, the transport fails or 5 s pass first.
//
// Threads: construct and use on the main queue. Replies arrive on the connection's queue, a
// time-out on the main queue and a no-connection failure on the caller's thread; onStateChange and
// onConnectionChange always run on the main queue.
class XPCClient final : public DaemonClient {
public:
    struct Options {
        platform::Scheduler* scheduler = nullptr;   // the shared one when null
        std::unique_ptr<DaemonConnector> connector; // the IPC layer when null
        NoticePoster postNotice;                    // the process's notification centre when empty
    };

    XPCClient();
    explicit XPCClient(Options options);
    ~XPCClient() override;
    XPCClient(const XPCClient&) = delete;
    XPCClient& operator=(const XPCClient&) = delete;

    static constexpr double kInitialReconnectDelay = 2.0;
    static constexpr double kMaxReconnectDelay = 60.0;
    static constexpr double kReplyTimeout = 5.0;
    static constexpr double kVersionCheckDelay = 0.5;

    // DaemonClient. fetchCurrentState is guarded like the others: its completion runs exactly
    // once, with nothing when there is no connection, the transport fails or no reply comes within
    // 5 s.
    void fetchCurrentState(OptionalStateReply completion) override;
    void updateSettings(const DaemonSettings& settings) override;

    // The service has just been installed or started: without a connection, connects now instead
    // of at the end of the back-off (which a long wait for approval grows to 60 s), and starts the
    // back-off again from its beginning.
    void reconnectNow();

    // For tests and diagnostics: the base of the back-off, and whether a connection is held.
    double reconnectDelay() const;
    bool hasConnection() const;

    class Core;

protected:
    // Every method of the table, guarded by its reply's failure value beside the reply types
    // (contract::methods::NoAnswer in core/contract/BrenmoralixProtocol.h). The version and the
    // state, which have none, are answered only when the service answers; the state is read
    // through fetchCurrentState.
    void request(AnyDaemonCall call) override;

private:
    std::shared_ptr<Core> core_;
};
