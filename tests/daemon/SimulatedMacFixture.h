/*
 * Puts a simulated Mac and one in-process channel to it on the caller's manual scheduler, and
 * hands out SMC and power clients that share that channel. A test can therefore act through a
 * client and look at the machine itself with key().
 */
#pragma once

#include "platform/clock/ManualScheduler.h"
#include "platform/power/MachinePower.h"
#include "platform/simmac/InProcessChannel.h"
#include "platform/simmac/SimulatedMac.h"
#include "platform/simmac/SimulatedMacProfile.h"
#include "platform/smc/MachineSmcClient.h"

#include <QByteArray>

#include <memory>

// A simulated Mac in this process, on the manual clock, with the SMC client the service uses.
struct InProcessMac {
    explicit InProcessMac(platform::ManualScheduler& scheduler,
                          const QString& profileName = QStringLiteral("apple-silicon"))
        : mac(*platform::simmac::SimulatedMacProfile::named(profileName), scheduler),
          channel(std::make_shared<platform::simmac::InProcessChannel>(mac, scheduler)) {}

    std::shared_ptr<platform::smc::UserClient> makeSmcClient() const {
        return std::make_shared<platform::smc::MachineSmcClient>(channel);
    }
    std::shared_ptr<platform::power::SystemPower> makeSystemPower() const {
        return std::make_shared<platform::power::MachineSystemPower>(channel);
    }
    QByteArray key(const char* name) const { return mac.smcValue(QString::fromLatin1(name)); }

    // Declared before the channel because members are initialised in this order and the channel is
    // built from the machine.
    platform::simmac::SimulatedMac mac;
    std::shared_ptr<platform::simmac::InProcessChannel> channel;
};
