#include "Brenmoralix/shell/DashboardBinding.h"

#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/shell/UpdateChecker.h"

DashboardBinding::DashboardBinding(UpdateChecker& updates, DashboardModel& dashboard, QObject* parent)
    : QObject(parent) {
    auto* inputs = new InputsBinding(
        dashboard,
        [&updates] {
            return DashboardInputs{updates.state() == UpdateChecker::CheckState::available, updates.latestVersion(),
                                   updates.downloadURL(), updates.notesURL()};
        },
        this);
    inputs->follow(&updates, &UpdateChecker::stateChanged, &UpdateChecker::latestVersionChanged);
    inputs->refresh();
    connect(&dashboard, &DashboardModel::dismissRequested, &updates, &UpdateChecker::dismiss);
}
