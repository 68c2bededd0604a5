#pragma once

#include "Brenmoralix/shell/NearbySwitches.h"
#include "core/sync/AppleAuthManager.h"
#include "core/sync/BLETransport.h"
#include "core/sync/CloudFleetLink.h"
#include "core/sync/CloudKitManager.h"
#include "core/sync/LocalSyncTransport.h"
#include "core/sync/RemoteCommandGate.h"
#include "platform/discovery/ServiceDiscovery.h"
#include "platform/prefs/Preferences.h"
#include "platform/sysinfo/HostName.h"

#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class BatteryModel;

// The application's sync with the user's other Macs: the cloud manager on the database the
// preferences name, the Macs on the same network, the phones over Bluetooth LE, the one gate every
// remote command for this Mac passes, and the user's account. All of it runs in this process; the
// service never sees it.
//
// The application makes it once the bundle's signature check, which the cloud manager waits for and
// the panel does not need, has answered after the panel's first frame; the fleet link it feeds the
// model through exists from the start and is attached here. Main thread only.
class SyncServices {
public:
    struct Collaborators {
        std::shared_ptr<platform::Preferences> preferences;
        // The model's fleet hook: attached to the cloud manager and to the nearby transports here.
        std::shared_ptr<CloudFleetLink> fleetLink;
        // The running program's entitlements; nothing when its signature cannot be read.
        std::function<std::optional<QVariantMap>()> entitlements;
        // The address the account's identity provider answers the sign-in on.
        QUrl accountCallback;
    };

    SyncServices(Collaborators collaborators, BatteryModel& model);
    ~SyncServices();
    SyncServices(const SyncServices&) = delete;
    SyncServices& operator=(const SyncServices&) = delete;

    CloudKitManager& cloud() { return cloud_; }
    AppleAuthManager& auth() { return auth_; }

private:
    std::shared_ptr<CloudFleetLink> fleetLink_;
    // The name this Mac's record and its nearby state carry, read again once a minute at most
    // rather than at every reading and save.
    platform::RecentHostDisplayName hostName_{platform::Scheduler::shared()};
    // The gate and the local transport need the manager, which needs them: they reach it through
    // this pointer, set as soon as it is made (before the event loop runs again, so before any peer).
    CloudKitManager* madeCloud_ = nullptr;
    devicesync::RemoteCommandGate commandGate_;
    std::unique_ptr<platform::discovery::ServiceDiscovery> discovery_;
    devicesync::LocalSyncTransport localSync_;
    CloudKitManager cloud_;
    BLETransport bluetooth_;
    AppleAuthManager auth_;
    // The user's switches of the local network's listener and of the Bluetooth peripheral.
    std::unique_ptr<NearbySwitches> nearbySwitches_;
};
