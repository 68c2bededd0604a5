#pragma once

#include "platform/smc/MachineChoice.h"
#include "platform/smc/PowerSupplySmcClient.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

// The machine is chosen in platform, where the application asks too.
using platform::smc::chooseMachine;
using platform::smc::kUseSimulatedMacKey;
using platform::smc::MachineBackend;
using platform::smc::MachineChoice;

// Writes the choice's description to the machine description file, readable by every user, for
// `brenmoralixctl status`. False, with the reason, when the file cannot be written.
bool publishMachineDescription(const MachineChoice& choice, QString* error);

// The file in which the thresholds found before the service's first write are kept.
QString originalThresholdsFile();

// Makes fresh, unopened SMC user clients for the chosen machine; `log` takes what the battery's
// driver refused and what another program changed. A laptop's recharge band is `band`'s points
// below the limit, read at each limit write; the service's default band when null.
std::function<std::shared_ptr<platform::smc::UserClient>()>
smcClientMaker(const MachineChoice& choice, std::function<void(const QString&)> log,
               std::shared_ptr<const std::atomic<int>> band = nullptr);
