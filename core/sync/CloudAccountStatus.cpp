/*
 * Keeps two linked values: the cloud account's state, and the sync status derived from it together
 * with the latest save and fetch failures. A check asks the database, turns the answer into a
 * state and a diagnostic line, and stores them; each stored change then recomputes the sync
 * status. Outcomes reported by other database calls decide when a quiet check is worth making.
 */
#include "core/sync/CloudAccountStatus.h"

using platform::cloud::AccountStatus;
using platform::cloud::Result;

namespace devicesync {

namespace {

struct AccountReading {
    CloudAccountState state = CloudAccountState::unknown;
    QString line;
};

AccountReading readingOf(const Result<AccountStatus>& result) {
    // A failed request says nothing about the account itself, so it reads as unavailable, not as
    // unknown, and the sync status shows it as failing.
    if (!result.ok())
        return {CloudAccountState::unavailable, QStringLiteral("ACCOUNT: error ") + result.error().description};
    switch (result.value()) {
    case AccountStatus::CouldNotDetermine:
        return {CloudAccountState::unknown, QStringLiteral("ACCOUNT: could not determine")};
    case AccountStatus::Available:
        return {CloudAccountState::available, QStringLiteral("ACCOUNT: available")};
    case AccountStatus::Restricted:
        return {CloudAccountState::restricted, QStringLiteral("ACCOUNT: restricted")};
    case AccountStatus::NoAccount:
        return {CloudAccountState::noAccount, QStringLiteral("ACCOUNT: no iCloud account")};
    case AccountStatus::TemporarilyUnavailable:
        return {CloudAccountState::unavailable, QStringLiteral("ACCOUNT: temporarily unavailable")};
    default:
        // Covers a value outside the cases above; its number goes into the line, for example
        // "ACCOUNT: unknown(9)".
        return {CloudAccountState::unknown, QStringLiteral("ACCOUNT: unknown(%1)").arg(int(result.value()))};
    }
}

} // namespace

CloudAccountStatus::CloudAccountStatus(CloudContext& context) : context_(context) {}

void CloudAccountStatus::disable() {
    setState(CloudAccountState::disabled);
}

void CloudAccountStatus::setState(CloudAccountState state) {
    state_ = state;
    // Emitted even when the same state is set again; only syncStatusChanged() is held back for
    // equal values.
    emit cloudAccountStateChanged();
    publishSyncStatus();
}

void CloudAccountStatus::setStatusSaveFailure(std::optional<QString> reason) {
    statusSaveFailure_ = std::move(reason);
    publishSyncStatus();
}

void CloudAccountStatus::setFleetFetchFailure(std::optional<QString> reason) {
    fleetFetchFailure_ = std::move(reason);
    publishSyncStatus();
}

void CloudAccountStatus::noteDatabaseOutcome(bool succeeded) {
    // Read from the stored reasons, so the outcome has to be reported before the new reason is
    // set; otherwise the first failure looks like a repeated one and starts no check.
    const bool hadFailure = statusSaveFailure_ || fleetFetchFailure_;
    const bool accountKnown = state_ == CloudAccountState::available;
    // With the account available and no reason stored, a success returns here and a failure
    // checks. With the state unknown, a success checks. While a check is running, neither starts
    // another.
    if (checkRunning_ || (succeeded ? accountKnown : hadFailure))
        return;
    check(true);
}

// The order is the priority: the first case that holds supplies the reason, so an account problem
// hides a save failure, and a save failure hides a fetch failure. With no case met, as for an
// unknown account without failures, the default stays: active, with no reason.
void CloudAccountStatus::publishSyncStatus() {
    using State = CloudSyncStatus::State;
    CloudSyncStatus next;
    if (!context_.hasContainerEntitlement()) {
        next = {State::off, QStringLiteral("This copy of Brenmoralix is not entitled to cloud sync.")};
    } else if (!context_.hasDatabase()) {
        next = {State::off, QStringLiteral("No cloud database is set up.")};
    } else if (state_ == CloudAccountState::noAccount) {
        next = {State::failing, QStringLiteral("No cloud account is available.")};
    } else if (state_ == CloudAccountState::restricted) {
        next = {State::failing, QStringLiteral("The cloud account is restricted.")};
    } else if (state_ == CloudAccountState::unavailable) {
        next = {State::failing, QStringLiteral("The cloud account cannot be reached.")};
    } else if (statusSaveFailure_) {
        next = {State::failing, *statusSaveFailure_};
    } else if (fleetFetchFailure_) {
        next = {State::failing, *fleetFetchFailure_};
    }
    // The comparison includes the reason, so a failing status with a new text is still announced.
    if (next == syncStatus_)
        return;
    syncStatus_ = std::move(next);
    emit syncStatusChanged();
}

void CloudAccountStatus::refresh() {
    check(false);
}

void CloudAccountStatus::check(bool quietWhenUnchanged) {
    if (!context_.hasDatabase()) {
        // Posted, so the state changes after the caller returns, as with a real check; the guarded
        // pointer covers an object destroyed in between.
        context_.scheduler().post([self = QPointer<CloudAccountStatus>(this)] {
            if (self)
                self->setState(CloudAccountState::disabled);
        });
        return;
    }
    checkRunning_ = true;
    context_.onDatabase<AccountStatus>(
        *this, [](platform::cloud::RecordStore& store) { return store.accountStatus(); },
        [quietWhenUnchanged](CloudAccountStatus& self, Result<AccountStatus> result) {
            // Cleared before the quiet return below, or one unchanged answer would block all later
            // checks from noteDatabaseOutcome().
            self.checkRunning_ = false;
            const AccountReading reading = readingOf(result);
            // A check again after a save or a fetch leaves their line in place unless it has news.
            if (quietWhenUnchanged && reading.state == self.state_)
                return;
            self.setState(reading.state);
            self.context_.setDiagnostics(reading.line);
        });
}

} // namespace devicesync
