#pragma once

#include "platform/prefs/Preferences.h"
#include "platform/smc/PowerSupplySmcClient.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

// Which machine the service holds: a Linux laptop's battery through the kernel's power-supply class,
// or the simulated Mac.
enum class MachineBackend { simulatedMac, powerSupplyClass };

struct MachineChoice {
    MachineBackend backend = MachineBackend::simulatedMac;
    // Why this one, for the log ("BRX_MACHINE=simulated", "no battery").
    QString reason;
    // What the battery offers; empty for the simulated Mac.
    platform::smc::PowerSupplyCapabilities capabilities;

    // The backend, and what the machine offers and lacks, a line each, as the user reads them.
    QStringList description() const;
    // The same lines tagged for the service's log at start.
    QStringList report() const;
};

// Writes the choice's description to the machine description file, readable by every user, for
// `brenmoralixctl status`. False, with the reason, when the file cannot be written.
bool publishMachineDescription(const MachineChoice& choice, QString* error);

// The preference of the service's domain that keeps the service on the simulated Mac on a machine
// with a battery.
inline const QString kUseSimulatedMacKey = QStringLiteral("useSimulatedMac");

// BRX_MACHINE ("simulated" or "power-supply") decides when set; else the simulated Mac is taken
// when every path is moved under BRX_ROOT (a test, scripts/run), when the simulated Mac's socket is
// there (brx-simmac runs), when the setting asks for it, or when the machine has no battery; the
// battery otherwise.
MachineChoice chooseMachine(const platform::Preferences& servicePreferences);

// The file in which the thresholds found before the service's first write are kept.
QString originalThresholdsFile();

// Makes fresh, unopened SMC user clients for the chosen machine; `log` takes what the battery's
// driver refused and what another program changed. A laptop's recharge band is `band`'s points
// below the limit, read at each limit write; the service's default band when null.
std::function<std::shared_ptr<platform::smc::UserClient>()>
smcClientMaker(const MachineChoice& choice, std::function<void(const QString&)> log,
               std::shared_ptr<const std::atomic<int>> band = nullptr);
