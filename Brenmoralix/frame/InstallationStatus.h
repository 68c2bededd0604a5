#pragma once

#include <QObject>

// Whether the privileged service is installed; the window shows the installation flow until it
// is. The shell's installation manager fills this in; until then the service counts as installed
// (the run script starts it). A page that shows it is given it by its binding.
class InstallationStatus : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isInstallationCompleted READ isInstallationCompleted NOTIFY installationCompletedChanged)
public:
    using QObject::QObject;
    virtual bool isInstallationCompleted() const { return true; }
signals:
    void installationCompletedChanged();
};
