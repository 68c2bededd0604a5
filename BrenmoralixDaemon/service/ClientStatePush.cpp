#include "BrenmoralixDaemon/service/ClientStatePush.h"

#include <algorithm>

namespace {

// Compares ownership rather than addresses, so an expired holder needs no locking and cannot match
// a newer connection.
bool sameConnection(const std::weak_ptr<platform::ipc::Connection>& held, const platform::ipc::ConnectionPtr& client) {
    return !held.owner_before(client) && !client.owner_before(held);
}

} // namespace

// Returns the clients that lack `record`: all of them when it differs from the last one, otherwise
// those absent from the previous call.
std::vector<platform::ipc::ConnectionPtr>
ClientStatePush::recipients(const KXBatteryState& record, const std::vector<platform::ipc::ConnectionPtr>& clients) {
    const bool known = last_ && *last_ == record;
    std::vector<platform::ipc::ConnectionPtr> recipients;
    for (const auto& client : clients) {
        const bool holds = known && std::any_of(holders_.begin(), holders_.end(),
                                                [&client](const auto& held) { return sameConnection(held, client); });
        if (!holds)
            recipients.push_back(client);
    }
    if (!known)
        last_ = record;
    // Takes the full list, so the caller must push to everyone returned; departed clients drop
    // out.
    holders_.assign(clients.begin(), clients.end());
    return recipients;
}
