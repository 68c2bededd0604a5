#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "core/contract/DaemonSettings.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <variant>

// Any one call of the service's methods, with its arguments and its reply (std::monostate: none).
#define BRX_DAEMON_CALL_ALTERNATIVE(name, ...) , contract::methods::Call<daemon_method::name>
using AnyDaemonCall = std::variant<std::monostate BRX_DAEMON_METHODS(BRX_DAEMON_CALL_ALTERNATIVE)>;
#undef BRX_DAEMON_CALL_ALTERNATIVE

// The application's view of the service. The model talks only to this; the application's link
// client implements it, each operation carried by one method of the service's interface. The model
// never sees the link's own types.
//
// Threads: the model sets the two callbacks on its main thread before it starts; the implementer
// calls onStateChange on the main thread. Completions may run on any thread, so their users move to
// their own thread before they touch state.
using OptionalStateReply = std::function<void(const std::optional<KXBatteryState>& state)>;

class DaemonClient {
public:
    virtual ~DaemonClient() = default;

    // Every state the service pushes, and nothing else.
    std::function<void(const KXBatteryState&)> onStateChange;
    // True when the link is up, false when it is interrupted or lost.
    std::function<void(bool connected)> onConnectionChange;

    // One member per row of BRX_DAEMON_METHODS, taking the row's signature (a command's
    // completion: the outcome; readNativeChargeLimit's: nothing when the service can read no
    // limit, not 0; toggleCharging's: the charging state after the toggle, false when refused).
#define BRX_DAEMON_CLIENT_MEMBER(name, ...) BRX_METHOD_CALL_MEMBER(daemon_method, name, request)
    BRX_DAEMON_METHODS(BRX_DAEMON_CLIENT_MEMBER)
#undef BRX_DAEMON_CLIENT_MEMBER

    // The service's current state, exactly once: nothing when there is no connection, the call fails
    // or no answer comes in time.
    virtual void fetchCurrentState(OptionalStateReply completion) = 0;
    // Oldest first; an empty list when there is no answer.
    void fetchHistory(HistoryReply completion) {
        getAnalyticsHistory(std::move(completion));
    }
    // Sent as the record's JSON text, without an answer.
    virtual void updateSettings(const DaemonSettings& settings) = 0;

protected:
    // One call of the members above, to be carried to the service.
    virtual void request(AnyDaemonCall call) = 0;
};
