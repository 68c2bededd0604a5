#pragma once

#include "Brenmoralix/frame/PageViewModel.h"

#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

// What the account section shows of the auth manager's state.
struct AccountInputs {
    bool isSignedIn = false;
    bool isLoading = false;
    std::optional<QString> displayName;
    std::optional<QString> email;
    std::optional<QString> userID;
    std::optional<QString> errorMessage;
    bool isSystemAuthError = false;
    int systemErrorCode = 0;
    bool operator==(const AccountInputs&) const = default;
};

// The account section's rules, as plain functions of its inputs.
namespace account {

// "Apple ID ···": the label of an account known only by its identifier.
QString fallbackLabel();
// The card's name: the display name, else the part of a non-relay address before its "@", else the
// fallback label with the identifier's last four characters, else "Apple ID".
QString cardName(const AccountInputs& inputs);
// The first characters of the name's first two words, upper-cased; empty for a blank name.
QString initials(const QString& name);
// An address of the provider's private e-mail relay.
bool isPrivateRelay(const QString& email);
// After a sign-in: the name prompt opens for no name, or for the fallback label.
bool needsNamePrompt(const std::optional<QString>& displayName);
// The prompt's first text: the display name, but nothing for the fallback label.
QString promptInitialName(const std::optional<QString>& displayName);
// The checklist's title names the code the sign-in service gave.
QString troubleshootTitle(int code);
// The checklist's steps: {number, text}.
QVariantList troubleshootSteps();
inline constexpr QLatin1StringView kAccountPage{"https://account.apple.com"};

} // namespace account

// The account section's view model: the sign-in row or the signed-in card, the failure text or the
// checklist, and the display-name prompt that follows a sign-in that brought no usable name. Main
// thread only.
class AccountPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString signInTitle READ signInTitle NOTIFY changed)
    Q_PROPERTY(QString cardName READ cardName NOTIFY changed)
    Q_PROPERTY(QString initials READ initials NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(bool privateRelay READ privateRelay NOTIFY changed)
    Q_PROPERTY(bool showsChecklist READ showsChecklist NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(QString troubleshootTitle READ troubleshootTitle NOTIFY changed)
    Q_PROPERTY(QVariantList troubleshootSteps READ troubleshootSteps CONSTANT)
    Q_PROPERTY(bool promptShown READ promptShown NOTIFY changed)
    Q_PROPERTY(QString promptInitialName READ promptInitialName NOTIFY changed)

public:
    using Inputs = AccountInputs;
    using OpenURL = std::function<void(const QUrl&)>;

    explicit AccountPageModel(OpenURL openURL = {}, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    // Opens the name prompt when the account has just signed in, while the page is shown, with no
    // usable name.
    void setInputs(const Inputs& inputs);

    bool signedIn() const { return inputs().isSignedIn; }
    bool loading() const { return inputs().isLoading; }
    QString signInTitle() const;
    QString cardName() const { return account::cardName(inputs()); }
    QString initials() const { return account::initials(cardName()); }
    QString email() const { return inputs().email.value_or(QString()); }
    bool privateRelay() const { return account::isPrivateRelay(email()); }
    bool showsChecklist() const { return inputs().isSystemAuthError; }
    QString errorMessage() const { return inputs().errorMessage.value_or(QString()); }
    QString troubleshootTitle() const { return account::troubleshootTitle(inputs().systemErrorCode); }
    QVariantList troubleshootSteps() const { return account::troubleshootSteps(); }
    bool promptShown() const { return promptShown_; }
    QString promptInitialName() const { return promptInitialName_; }

    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    // Ignored while a sign-in runs.
    Q_INVOKABLE void signIn();
    // Stops waiting for a sign-in; ignored while none runs.
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void manageAccount();
    // The prompt's "Continue" and Return: the name (trimmed of all white space) is saved when
    // anything is left of it; the prompt closes in every case.
    Q_INVOKABLE void saveDisplayName(const QString& name);
    // The prompt's "Skip": closes it, saving nothing.
    Q_INVOKABLE void skipDisplayName();

signals:
    void signInRequested();
    void cancelSignInRequested();
    void signOutRequested();
    void displayNameEntered(const QString& name);

private:
    void closePrompt();

    OpenURL openURL_;
    bool shown_ = false;
    bool promptShown_ = false;
    QString promptInitialName_;
    PageInputs<Inputs> inputs_{*this};
};
