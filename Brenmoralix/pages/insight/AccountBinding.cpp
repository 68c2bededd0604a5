/*
 * Copies the auth manager's state into the account page and routes the page's requests back to the
 * manager. The constructor does all the wiring, and the page never calls the manager's actions
 * itself.
 */
#include "Brenmoralix/pages/insight/AccountBinding.h"

#include "Brenmoralix/pages/insight/AccountPageModel.h"
#include "core/sync/AppleAuthManager.h"

namespace {

// All at once: the manager publishes a sign-in's outcome in one change, and the name prompt looks
// at the signed-in flag and the name together.
AccountInputs inputsOf(const AppleAuthManager& auth) {
    AccountInputs inputs;
    inputs.isSignedIn = auth.isSignedIn();
    inputs.isLoading = auth.isLoading();
    inputs.displayName = auth.userDisplayName();
    inputs.email = auth.userEmail();
    // The identifier is passed on only while signed in, so the page cannot build a card name from
    // it after a sign-out.
    inputs.userID = auth.isSignedIn() ? auth.userID() : std::nullopt;
    inputs.errorMessage = auth.errorMessage();
    inputs.isSystemAuthError = auth.isSystemAuthError();
    inputs.systemErrorCode = auth.systemAuthErrorCode();
    return inputs;
}

} // namespace

AccountBinding::AccountBinding(AppleAuthManager& auth, AccountPageModel& page, QObject* parent) : QObject(parent) {
    // The first copy is made by hand because the signal reports only later changes. The lambda
    // keeps `page` by reference until this binding goes, so the page must outlive the binding.
    page.setInputs(inputsOf(auth));
    connect(&auth, &AppleAuthManager::stateChanged, this, [&auth, &page] { page.setInputs(inputsOf(auth)); });
    connect(&page, &AccountPageModel::signInRequested, &auth, &AppleAuthManager::signIn);
    connect(&page, &AccountPageModel::cancelSignInRequested, &auth, &AppleAuthManager::cancelSignIn);
    connect(&page, &AccountPageModel::signOutRequested, &auth, &AppleAuthManager::signOut);
    connect(&page, &AccountPageModel::displayNameEntered, &auth, &AppleAuthManager::updateDisplayName);
}
