#pragma once

#include "platform/prefs/Preferences.h"
#include "platform/smc/PowerSupplySmcClient.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace platform::smc {

// Which machine the programs use: a Linux laptop's battery through the kernel's power-supply class,
// or the simulated Mac. The service holds the battery on it and the application reads it there, so
// both ask here and never see two different machines.
enum class MachineBackend { simulatedMac, powerSupplyClass };

struct MachineChoice {
    MachineBackend backend = MachineBackend::simulatedMac;
    // Why this one, for the log ("BRX_MACHINE=simulated", "no battery").
    QString reason;
    // What the battery offers; empty for the simulated Mac. With several system batteries, the first's.
    PowerSupplyCapabilities capabilities;
    // What each system battery offers, by name; the first is `capabilities`.
    QList<PowerSupplyCapabilities> batteries;

    // The backend, and what the machine offers and lacks, a line each, as the user reads them.
    QStringList description() const;
    // A laptop none of whose batteries offers a control of its charge: it is only read.
    bool readsOnly() const;
    // The same lines tagged for the service's log at start.
    QStringList report() const;
};

// What the service, `status` and the control verbs say of a laptop battery whose driver offers no
// control of its charge.
inline const QString kReadsOnlyNote =
    QStringLiteral("This battery offers no charge control: Brenmoralix reads it only.");

// The preference of the service's domain that keeps the service on the simulated Mac on a machine
// with a battery.
inline const QString kUseSimulatedMacKey = QStringLiteral("useSimulatedMac");

// BRX_MACHINE ("simulated" or "power-supply") decides when set, "power-supply" also on a machine
// with no battery as yet; else the simulated Mac is taken when every path is moved under BRX_ROOT (a
// test, scripts/run), when the simulated Mac's socket is there (brx-simmac runs), when the setting
// asks for it, or when the machine has no battery; the battery otherwise.
MachineChoice chooseMachine(const Preferences& servicePreferences);

// The machine the running service holds, as it published it at its start (its description, which
// every user may read); nothing when no service has published one. A client takes this rather than
// choosing again: it reads neither the service's own settings nor, as another user, its folders.
std::optional<MachineBackend> publishedMachine();

// How the description's first line begins for each machine, which a client reads back; on a laptop
// without a battery (started without one, and none found since) `kNoBattery` follows.
inline const QString kSimulatedMacLine = QStringLiteral("Machine: simulated Mac");
inline const QString kPowerSupplyLine = QStringLiteral("Machine: Linux power-supply class");
inline const QString kNoBattery = QStringLiteral(", no battery");
inline bool describesNoBattery(const QString& firstLine) {
    return firstLine.startsWith(kPowerSupplyLine + kNoBattery);
}
// Whether the machine the running service published is a laptop without a battery.
bool publishedWithoutBattery();

} // namespace platform::smc
