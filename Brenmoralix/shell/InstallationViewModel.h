#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class InstallationManager;

namespace platform::workspace {
class Workspace;
}

// What the installation window shows: one step at a time, chosen from the installation manager's
// state, and the window's actions. It owns no installation logic. The window starts an installation
// by itself once per view, as soon as Full Disk Access is known to be granted; when the installation
// completes the main window's content switches to the dashboard (nothing is closed).
class InstallationViewModel final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(Step step READ step NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(bool isPollingFDA READ isPollingFDA NOTIFY changed)
    Q_PROPERTY(bool canCheckAgain READ canCheckAgain NOTIFY changed)
    Q_PROPERTY(bool canOpenSystemSettings READ canOpenSystemSettings CONSTANT)

public:
    enum class Step { FullDiskAccess, Approval, Progress, Setup };
    Q_ENUM(Step)

    InstallationViewModel(InstallationManager& manager, platform::workspace::Workspace& workspace,
                          QObject* parent = nullptr);

    Step step() const;
    double progress() const;
    QString errorText() const;
    bool hasError() const;
    bool isPollingFDA() const;
    // The approval wait gave up: its error is shown with "Check again".
    bool canCheckAgain() const;

    // The view came on screen.
    Q_INVOKABLE void appeared();
    // "Grant Access & Install".
    Q_INVOKABLE void install();
    // "Retry Installation".
    Q_INVOKABLE void retry();
    // "Check again" after the approval wait gave up.
    Q_INVOKABLE void checkAgain();
    // "Open System Settings" at the login items, offered only where the desktop has that page.
    bool canOpenSystemSettings() const;
    Q_INVOKABLE void openSystemSettings();
    // "Open Privacy & Security Settings".
    Q_INVOKABLE void openPrivacySettings();
    // The Full Disk Access step came on screen or left it.
    Q_INVOKABLE void fullDiskAccessStepShown();
    Q_INVOKABLE void fullDiskAccessStepHidden();

signals:
    void changed();

private:
    void onManagerChanged();
    void startAutomatically();

    InstallationManager& manager_;
    platform::workspace::Workspace& workspace_;
    bool didAutoTrigger_ = false;
    bool fdaGranted_ = false;
};
