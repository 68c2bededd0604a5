/*
 * Wires the ecosystem page and the fleet grid to the battery model, the account and the cloud
 * manager, all in one constructor. Two InputsBinding objects carry state towards the view models,
 * and signal connections carry the user's actions back. A switch edit goes into the settings,
 * which the page's inputs are read from in turn, so the switch shows what the settings hold. A
 * group saved from the grid takes a similar round trip through the model's fleet list.
 */
#include "Brenmoralix/pages/insight/EcosystemBinding.h"

#include "Brenmoralix/pages/insight/EcosystemPageModel.h"
#include "Brenmoralix/pages/insight/FleetGridModel.h"
#include "core/model/BatteryModel.h"
#include "core/sync/AppleAuthManager.h"
#include "core/sync/CloudKitManager.h"

EcosystemBinding::EcosystemBinding(BatteryModel& model, AppleAuthManager& auth, CloudKitManager& cloud,
                                   const QString& thisMacName, EcosystemPageModel& page, FleetGridModel& fleet,
                                   QObject* parent)
    : QObject(parent) {
    using In = EcosystemInputs;
    new InputsBinding(page,
                      {
                          {&In::isSignedIn, &auth, &AppleAuthManager::isSignedIn, &AppleAuthManager::stateChanged},
                          {&In::sync, BRX_PROPERTY_OF(&cloud.account(), syncStatus)},
                          {&In::diagnosticReport, BRX_PROPERTY_OF(&cloud, diagnosticReport)},
                          {&In::localNetworkSync, BRX_PROPERTY_OF(model.settings(), localNetworkSyncEnabled)},
                          {&In::bluetoothSync, BRX_PROPERTY_OF(model.settings(), bluetoothSyncEnabled)},
                      },
                      this);
    connect(&page, &EcosystemPageModel::localNetworkSyncEdited, model.settings(),
            &ModelSettings::setLocalNetworkSyncEnabled);
    connect(&page, &EcosystemPageModel::bluetoothSyncEdited, model.settings(), &ModelSettings::setBluetoothSyncEnabled);
    // Only what the page shows of this Mac: the fields left out keep what the record holds.
    connect(&page, &EcosystemPageModel::syncRequested, &cloud, [&model, &cloud] {
        // Read when the request arrives, not when the binding is made, so the save carries the
        // readings of that moment. `model` is held by reference and has to outlive these requests.
        CloudKitManager::StatusValues values;
        values.percentage = model.percentage();
        values.isCharging = model.chargingState() == ChargingState::charging;
        values.thermalState = model.live()->thermalStateName();
        values.calibrationPhase = model.service()->calibrationPhase();
        cloud.statusSave().syncState(std::move(values));
    });
    connect(&page, &EcosystemPageModel::diagnosticsRequested, &cloud, [&cloud] { cloud.runDiagnostics(); });

    BatteryLiveState* live = model.live();
    ModelSettings* settings = model.settings();
    FleetState* fleetState = model.fleet();
    // Read once, here: the entries for this id and for the Mac's name below hand out captured
    // copies and list no change signal, so both stay fixed for the life of the binding.
    const QString thisDeviceID = cloud.currentDeviceID();
    using Grid = FleetGridInputs;
    new InputsBinding(
        fleet,
        {
            {&Grid::thisDeviceID, &cloud, [thisDeviceID](const CloudKitManager&) { return thisDeviceID; }},
            {&Grid::thisMacName, &cloud, [thisMacName](const CloudKitManager&) { return thisMacName; }},
            {&Grid::percentage, BRX_PROPERTY_OF(live, percentage)},
            {&Grid::charging, live,
             [](const BatteryLiveState& state) { return state.chargingState() == ChargingState::charging; },
             &BatteryLiveState::chargingStateChanged},
            {&Grid::thermalState, live, &BatteryLiveState::thermalStateName, &BatteryLiveState::thermalStateChanged},
            {&Grid::chargeLimit, BRX_PROPERTY_OF(settings, customChargeLimit)},
            {&Grid::fleet, fleetState, &FleetState::fleetStates, &FleetState::fleetStatesChanged},
        },
        this);
    // The saved group is the model's too at once, before the next fetch brings the record back.
    connect(&fleet, &FleetGridModel::groupSaved, fleetState,
            [fleetState](const QString& deviceID, const std::optional<QString>& group) {
                // Edits a copy and hands the whole list back through the setter, since the grid's
                // `fleet` input above listens for the list's change signal.
                std::vector<SharedBatteryState> states = fleetState->fleetStates();
                // An entry without a device id equals no id, so it is passed over.
                const auto it = std::find_if(states.begin(), states.end(), [&](const SharedBatteryState& state) {
                    return state.deviceID == deviceID;
                });
                // The device may have left the list while its save was under way; no entry is
                // added for it then.
                if (it == states.end())
                    return;
                // An absent group is written too: that is how a device is taken out of its group.
                it->fleetGroup = group;
                fleetState->setFleetStates(std::move(states));
            });
}
