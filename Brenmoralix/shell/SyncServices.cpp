#include "Brenmoralix/shell/SyncServices.h"

#include "core/model/BatteryModel.h"
#include "core/services/KeychainHelper.h"
#include "core/services/PinnedURLSession.h"
#include "core/sync/AccountSettings.h"
#include "core/sync/CloudStoreSettings.h"
#include "platform/bluetooth/PeripheralFactory.h"
#include "platform/keychain/Keychain.h"
#include "platform/machine/MachineChannel.h"
#include "platform/sysinfo/HostName.h"

#include <QDesktopServices>

SyncServices::SyncServices(Collaborators collaborators, BatteryModel& model)
    : fleetLink_(std::move(collaborators.fleetLink)),
      // Every remote command for this Mac, from its own record or a nearby transport, passes this
      // one gate; what passes is carried out on the model by the fleet link.
      commandGate_({&platform::Scheduler::shared(), collaborators.preferences,
                    [this] { return madeCloud_ ? madeCloud_->currentDeviceID() : QString(); }, fleetLink_.get()}),
      // Macs on the same network find each other through the machine's service discovery and talk
      // over TLS with the account's shared key.
      discovery_(platform::discovery::systemServiceDiscovery()),
      localSync_({&platform::Scheduler::shared(), discovery_.get(),
                  [this](std::function<void(std::optional<QByteArray>)> answer) {
                      if (madeCloud_)
                          madeCloud_->sharedKey().fetchOrCreateLocalSyncKey(std::move(answer));
                      else
                          answer(std::nullopt);
                  },
                  &commandGate_}),
      cloud_({&platform::Scheduler::shared(),
              collaborators.preferences,
              &platform::keychain::Keychain::shared(),
              std::move(collaborators.entitlements),
              devicesync::storeOpener(collaborators.preferences, platform::keychain::Keychain::shared()),
              [this] { return hostName_(); },
              {fleetLink_.get(), &commandGate_},
              {&localSync_},
              CloudKitManager::kStartSpread}),
      // Phones near this Mac reach it over Bluetooth LE, sealed with the account's shared key: the
      // machine's own controller where it has one, else the simulated Mac's radio. Without the key
      // nothing is advertised.
      bluetooth_(
          {&platform::Scheduler::shared(),
           platform::bluetooth::defaultPeripheralFactory(platform::machine::MachineChannel::shared()),
           [this](BLETransport::KeyAnswer answer) { cloud_.sharedKey().fetchOrCreateLocalSyncKey(std::move(answer)); },
           collaborators.preferences,
           // Its status line is kept in the preferences alone.
           {}}),
      // The user's account: the provider the preferences name, the browser for its sign-in page,
      // the keychain for what the sign-in proved, and the cloud for the profile's name and the
      // deletion.
      auth_(devicesync::accountConfiguration(*collaborators.preferences, collaborators.accountCallback),
            {&platform::Scheduler::shared(), &KeychainHelper::shared(), &PinnedURLSession::shared(),
             [](const QUrl& url) { return QDesktopServices::openUrl(url); },
             [this](const QString& userID, std::function<void(std::optional<QString>)> done) {
                 cloud_.sharedKey().fetchUserProfile(userID, std::move(done));
             },
             [this](const QString& userID, std::function<void(bool, QString)> done) {
                 cloud_.sharedKey().deleteUserData(userID, std::move(done));
             }}) {
    madeCloud_ = &cloud_;
    // The listener and the peripheral start as the user's switches say, and follow them.
    nearbySwitches_ = std::make_unique<NearbySwitches>(*model.settings(), localSync_, bluetooth_,
                                                       [this] { return cloud_.currentDeviceID(); });
    bluetooth_.setOnCommandReceived([this](const QJsonObject& command) {
        commandGate_.apply(SharedBatteryState::fromLocalSyncCommand(command), devicesync::Source::Bluetooth);
    });
    // This Mac's state to its nearby peers: every cycle (every 5 s while one is connected), and
    // shortly after a burst of readings.
    fleetLink_->attachNearby({[this](const QByteArray& stateText) {
                                  localSync_.broadcastState(stateText);
                                  bluetooth_.broadcastState(stateText);
                              },
                              &commandGate_, [this] { return hostName_(); },
                              [this] { return commandGate_.lastApplied(); },
                              [this] { return localSync_.isConnected() || bluetooth_.isConnected(); }});
    localSync_.setConnectivityHandler([link = fleetLink_.get()](bool on) { link->nearbyConnectivityChanged(on); });
    bluetooth_.setOnConnectivityChange([link = fleetLink_.get()](bool on) { link->nearbyConnectivityChanged(on); });
    // Last, with the nearby transports in place: a link the model started before this existed runs
    // its cloud half now.
    fleetLink_->attach(cloud_);
    // The local network's commands go to the followed Mac, which the browser side looks for.
    localSync_.startBrowsing(model.fleet()->selectedDeviceID());
    QObject::connect(model.fleet(), &FleetState::selectedDeviceIDChanged, &cloud_,
                     [this, &model] { localSync_.setTargetPeerDeviceID(model.fleet()->selectedDeviceID()); });
}

SyncServices::~SyncServices() {
    // The fleet link outlives these services (the model holds it too): it must not reach the nearby
    // transports once they are gone. The members then go in reverse order, the cloud manager before
    // the local transport it offers commands to, each waiting for the work its queue is running.
    fleetLink_->attachNearby({});
}
