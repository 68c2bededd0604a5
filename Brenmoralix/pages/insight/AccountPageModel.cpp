/*
 * Turns the auth state into the account section's texts and decides when the name prompt opens and
 * closes. `setInputs` compares the new state with the held one to notice a sign-in, and opens the
 * prompt only between `appeared` and `disappeared`. User actions leave the account state alone:
 * they go out as signals, and their outcome comes back through `setInputs`. The prompt is state of
 * the page itself, so it needs its own change signal when the inputs stay equal.
 */
#include "Brenmoralix/pages/insight/AccountPageModel.h"

#include "core/sync/AppleAuthManager.h"

#include <QVariantMap>

namespace account {

// The prompt functions recognise a fallback name by this exact prefix, so the label has to be
// built and tested from this one place.
QString fallbackLabel() {
    return QStringLiteral("Apple ID \u00B7\u00B7\u00B7");
}

bool isPrivateRelay(const QString& email) {
    return email.endsWith(QStringLiteral("@privaterelay.appleid.com"), Qt::CaseInsensitive);
}

QString cardName(const AccountInputs& inputs) {
    if (inputs.displayName && !inputs.displayName->isEmpty())
        return *inputs.displayName;
    if (inputs.email && !isPrivateRelay(*inputs.email)) {
        const qsizetype at = inputs.email->indexOf(u'@');
        return at < 0 ? *inputs.email : inputs.email->left(at);
    }
    // An identifier ending in "1234" gives "Apple ID ···1234"; one shorter than four characters
    // falls through to the plain text.
    if (inputs.userID && inputs.userID->size() >= 4)
        return fallbackLabel() + inputs.userID->right(4);
    return QStringLiteral("Apple ID");
}

// "ada king lee" gives "AK", and the plain "Apple ID" gives "AI". Skipping empty parts also
// guarantees that each word has a first character to read.
QString initials(const QString& name) {
    QString letters;
    const QStringList words = name.split(u' ', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < std::min<qsizetype>(words.size(), 2); ++i) {
        // A character of two UTF-16 units is taken whole.
        const QString& word = words[i];
        letters += word.left(word.front().isHighSurrogate() ? 2 : 1).toUpper();
    }
    return letters;
}

bool needsNamePrompt(const std::optional<QString>& displayName) {
    return !displayName || displayName->isEmpty() || displayName->startsWith(fallbackLabel());
}

// For each name that `needsNamePrompt` accepts, this is empty, so a prompt opened by `setInputs`
// starts with an empty field.
QString promptInitialName(const std::optional<QString>& displayName) {
    if (!displayName || displayName->startsWith(fallbackLabel()))
        return {};
    return *displayName;
}

QString troubleshootTitle(int code) {
    return QStringLiteral("Sign in with Apple failed (error %1)").arg(code);
}

QVariantList troubleshootSteps() {
    const auto step = [](const char* number, const QString& text) {
        return QVariantMap{{QStringLiteral("number"), QString::fromLatin1(number)}, {QStringLiteral("text"), text}};
    };
    // Each step is something the user can check from this desktop, and none stops a process of the
    // system's.
    return {
        step("1", QStringLiteral("Open your Apple Account page in the browser and sign in there once.")),
        step("2", QStringLiteral("Ensure Two-Factor Authentication is enabled on your Apple ID (%1).")
                      .arg(QString(kAccountPage))),
        step("3", QStringLiteral("Check that your default browser opens, and allows cookies for appleid.apple.com.")),
        step("4", QStringLiteral("Check that this computer sets its date and time automatically: a clock that is off "
                                 "makes the sign-in fail.")),
    };
}

} // namespace account

AccountPageModel::AccountPageModel(OpenURL openURL, QObject* parent)
    : PageViewModel(parent), openURL_(std::move(openURL)) {}

void AccountPageModel::setInputs(const Inputs& next) {
    const bool promptWasShown = promptShown_;
    // `inputs()` still holds the previous state here, which makes this a test for the step from
    // signed out to signed in. The step counts only if the same update has loading off; a later
    // update finds the account already signed in and opens nothing.
    if (shown_ && !inputs().isSignedIn && next.isSignedIn && !next.isLoading &&
        account::needsNamePrompt(next.displayName)) {
        promptShown_ = true;
        promptInitialName_ = account::promptInitialName(next.displayName);
    }
    if (!next.isSignedIn)
        promptShown_ = false;
    // Compared before `set` replaces the old value. The prompt fields are already up to date by
    // then, so listeners told of new inputs read a matching prompt.
    const bool inputsChanged = !(next == inputs());
    inputs_.set(next);
    // The prompt is the page's own state: announced also when the inputs stayed as they were.
    if (!inputsChanged && promptWasShown != promptShown_)
        emit changed();
}

QString AccountPageModel::signInTitle() const {
    return inputs().isLoading ? QStringLiteral("Signing in…") : QStringLiteral("Sign in with Apple");
}

// Only marks the page as shown: a sign-in that finished earlier does not open the prompt now.
void AccountPageModel::appeared() {
    checkQueue();
    shown_ = true;
}

void AccountPageModel::disappeared() {
    checkQueue();
    shown_ = false;
    closePrompt();
}

void AccountPageModel::signIn() {
    checkQueue();
    if (inputs().isLoading)
        return;
    emit signInRequested();
}

void AccountPageModel::cancelSignIn() {
    checkQueue();
    if (inputs().isLoading)
        emit cancelSignInRequested();
}

void AccountPageModel::signOut() {
    checkQueue();
    emit signOutRequested();
}

// Does nothing when the model was made without a URL opener, which is the constructor's default.
void AccountPageModel::manageAccount() {
    checkQueue();
    if (openURL_)
        openURL_(QUrl(QString(account::kAccountPage)));
}

void AccountPageModel::saveDisplayName(const QString& name) {
    checkQueue();
    // Normalising comes before the emptiness test, so a name of white space alone is never sent
    // on.
    const QString normalized = AppleAuthManager::normalizedDisplayName(name);
    if (!normalized.isEmpty())
        emit displayNameEntered(normalized);
    closePrompt();
}

void AccountPageModel::skipDisplayName() {
    checkQueue();
    closePrompt();
}

// Stays silent when no prompt is open, so leaving the page does not cause a needless refresh.
void AccountPageModel::closePrompt() {
    if (!promptShown_)
        return;
    promptShown_ = false;
    emit changed();
}
