#pragma once

#include "Brenmoralix/frame/SettingsPageModel.h"
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"
#include "Brenmoralix/pages/insight/AccountPageModel.h"
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"
#include "Brenmoralix/pages/insight/FleetGridModel.h"

#include <QVariantMap>

namespace testsupport {

// The dashboard's page models with nothing behind them (no service, no account, no other Mac), for
// the tests and benchmarks that show every page: each sets the inputs its case needs.
struct UnboundPageModels {
    SettingsPageModel settings;
    AutomationPageModel automation;
    CalibrationPageModel calibration;
    SchedulePageModel schedule;
    AccountPageModel account;
    FleetGridModel grid{{[](const QString&, const std::optional<QString>&, FleetGridModel::Answer) {},
                         [](const QString&, double, FleetGridModel::Answer) {}}};
    EcosystemPageModel ecosystem{account, grid};

    // The models by the sidebar's tags, as the dashboard takes them.
    QVariantMap byTag() {
        return {{QStringLiteral("Settings"), QVariant::fromValue(&settings)},
                {QStringLiteral("Automation"), QVariant::fromValue(&automation)},
                {QStringLiteral("Calibration"), QVariant::fromValue(&calibration)},
                {QStringLiteral("Scheduler"), QVariant::fromValue(&schedule)},
                {QStringLiteral("Ecosystem"), QVariant::fromValue(&ecosystem)}};
    }
};

} // namespace testsupport
