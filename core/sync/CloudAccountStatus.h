#pragma once

#include "core/sync/CloudContext.h"

#include <QObject>
#include <QString>

#include <optional>

enum class CloudAccountState { available, noAccount, restricted, unknown, unavailable, disabled };

// What the cloud sync does now, as the user is told: off (this copy cannot sync), failing (the
// account cannot be used, or this Mac's status no longer saves), or active; with the reason for the
// first two.
struct CloudSyncStatus {
    enum class State { active, failing, off };
    State state = State::active;
    QString reason;
    bool operator==(const CloudSyncStatus&) const = default;
};

namespace devicesync {

// The account's status and the sync status the user is told, which follows the database: the
// account is checked again on the first failure of a status save or a fleet fetch and on the first
// success while it is not known to be available, and the reason of a failing save or fetch is shown
// until one succeeds again. Main queue only.
class CloudAccountStatus final : public QObject {
    Q_OBJECT

public:
    explicit CloudAccountStatus(CloudContext& context);

    CloudAccountState cloudAccountState() const { return state_; }
    const CloudSyncStatus& syncStatus() const { return syncStatus_; }

    // This copy cannot sync (no entitlement): the account counts as disabled.
    void disable();
    // Asks the database for the account's status.
    void refresh();
    // A call to the database answered, or failed.
    void noteDatabaseOutcome(bool succeeded);
    // Why this Mac's last status save failed; nothing once one succeeds again.
    const std::optional<QString>& statusSaveFailure() const { return statusSaveFailure_; }
    void setStatusSaveFailure(std::optional<QString> reason);
    // Why the last fleet fetch failed; nothing once one succeeds again.
    const std::optional<QString>& fleetFetchFailure() const { return fleetFetchFailure_; }
    void setFleetFetchFailure(std::optional<QString> reason);
    void publishSyncStatus();

signals:
    void cloudAccountStateChanged();
    void syncStatusChanged();

private:
    void setState(CloudAccountState state);
    // A check whose answer is the state held already may leave the status line as it is.
    void check(bool quietWhenUnchanged);

    CloudContext& context_;
    CloudAccountState state_ = CloudAccountState::unknown;
    CloudSyncStatus syncStatus_;
    std::optional<QString> statusSaveFailure_;
    std::optional<QString> fleetFetchFailure_;
    bool checkRunning_ = false;
};

} // namespace devicesync
