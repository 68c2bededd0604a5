#pragma once

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/ipc/Connection.h"

#include <memory>
#include <optional>
#include <vector>

// Which clients the state record goes to. A client is sent a record it does not have yet: one
// equal to the record it was sent last tells it nothing and only wakes it, and a service that holds
// the charge at its limit rebuilds the same record on every 10 s reading. A client that has had no
// push yet (just accepted) gets the next record whatever it is, so it learns the state even when its
// own fetch failed.
//
// Main queue only (where the record is rebuilt).
class ClientStatePush {
public:
    // The members of `clients` that have not been sent `record`; from now on they count as having
    // it. Clients no longer listed are forgotten.
    std::vector<platform::ipc::ConnectionPtr> recipients(const KXBatteryState& record,
                                                         const std::vector<platform::ipc::ConnectionPtr>& clients);

private:
    std::optional<KXBatteryState> last_;
    // The clients that were sent `last_`. Weak: a client that left is not kept, and its place can
    // never be taken by a new connection made where it lived.
    std::vector<std::weak_ptr<platform::ipc::Connection>> holders_;
};
