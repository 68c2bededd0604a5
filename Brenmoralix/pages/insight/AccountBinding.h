#pragma once

#include <QObject>

class AccountPageModel;
class AppleAuthManager;

// Keeps the account section's view model in step with the auth manager, and hands the section's
// sign-in, sign-out and display name back to it. Main thread only.
class AccountBinding final : public QObject {
    Q_OBJECT
public:
    AccountBinding(AppleAuthManager& auth, AccountPageModel& page, QObject* parent = nullptr);
};
