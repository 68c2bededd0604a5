#pragma once

#include <QObject>
#include <QString>

class AppleAuthManager;
class BatteryModel;
class CloudKitManager;
class EcosystemPageModel;
class FleetGridModel;

// Keeps the ecosystem page's and the fleet grid's view models in step with the account, the cloud
// manager and the model, and hands their actions back: this Mac's status save, the diagnostics, and
// a saved group into the model's fleet list. Main thread only.
class EcosystemBinding final : public QObject {
    Q_OBJECT
public:
    // `thisMacName`: the name this Mac's card shows.
    EcosystemBinding(BatteryModel& model, AppleAuthManager& auth, CloudKitManager& cloud, const QString& thisMacName,
                     EcosystemPageModel& page, FleetGridModel& fleet, QObject* parent = nullptr);
};
