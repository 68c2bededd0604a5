/*
 * Binds the update checker's state, version and links to the dashboard's inputs through one table,
 * while a plain signal connection carries the dismissal the other way.
 */
#include "Brenmoralix/shell/DashboardBinding.h"

#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/shell/UpdateChecker.h"

DashboardBinding::DashboardBinding(UpdateChecker& updates, DashboardModel& dashboard, QObject* parent)
    : QObject(parent) {
    using In = DashboardInputs;
    UpdateChecker* checker = &updates;
    // Only `available` counts as an update; each other check state reads as false. The flag and
    // both links follow stateChanged, so the one signal refreshes all three.
    const auto available = [](const UpdateChecker& u) { return u.state() == UpdateChecker::CheckState::available; };
    new InputsBinding(dashboard,
                      {
                          {&In::updateAvailable, checker, available, &UpdateChecker::stateChanged},
                          {&In::latestVersion, BRX_PROPERTY_OF(checker, latestVersion)},
                          {&In::downloadURL, checker, &UpdateChecker::downloadURL, &UpdateChecker::stateChanged},
                          {&In::notesURL, checker, &UpdateChecker::notesURL, &UpdateChecker::stateChanged},
                      },
                      this);
    connect(&dashboard, &DashboardModel::dismissRequested, &updates, &UpdateChecker::dismiss);
}
