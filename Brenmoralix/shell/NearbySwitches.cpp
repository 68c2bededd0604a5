/*
 * Both switches work alike: a change signal only prompts the apply method, which reads the setting
 * afresh and starts or stops its transport. The constructor connects first and then applies just
 * the switches that are on, so a transport whose switch is off gets no call at construction.
 */
#include "Brenmoralix/shell/NearbySwitches.h"

#include "core/model/ModelSettings.h"
#include "core/sync/BLETransport.h"
#include "core/sync/LocalSyncTransport.h"

NearbySwitches::NearbySwitches(ModelSettings& settings, devicesync::LocalSyncTransport& localNetwork,
                               BLETransport& bluetooth, std::function<QString()> localDeviceID)
    : settings_(settings), localNetwork_(localNetwork), bluetooth_(bluetooth),
      localDeviceID_(std::move(localDeviceID)) {
    QObject::connect(&settings_, &ModelSettings::localNetworkSyncEnabledChanged, &context_,
                     [this] { applyLocalNetwork(); });
    QObject::connect(&settings_, &ModelSettings::bluetoothSyncEnabledChanged, &context_, [this] { applyBluetooth(); });
    // A switch left off at the last run keeps its channel closed from the first moment.
    if (settings_.localNetworkSyncEnabled())
        applyLocalNetwork();
    if (settings_.bluetoothSyncEnabled())
        applyBluetooth();
}

// The device ID is asked for at every start, not kept from construction, so turning the switch on
// again uses the ID of that moment.
void NearbySwitches::applyLocalNetwork() {
    if (settings_.localNetworkSyncEnabled())
        localNetwork_.startListening(localDeviceID_());
    else
        localNetwork_.stopListening();
}

void NearbySwitches::applyBluetooth() {
    if (settings_.bluetoothSyncEnabled())
        bluetooth_.startAdvertising(localDeviceID_());
    else
        bluetooth_.stop();
}
