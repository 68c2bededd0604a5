#pragma once

#include "platform/smc/PowerSupplySmcClient.h"

#include <memory>
#include <vector>

namespace platform::smc {

// The SMC user client of a laptop with one or more system batteries (some take a second one): every
// battery that offers a charge control is held alike, each through a client of its own that keeps
// its own originals. A write goes to each of them, and what a key reads is the first battery's
// unless another holds something else, which the service then sees and puts right. A machine whose
// batteries offer no control at all is read through its first battery only.
class SystemBatteriesSmcClient final : public UserClient {
public:
    using Log = PowerSupplySmcClient::Log;
    using RechargeBand = PowerSupplySmcClient::RechargeBand;

    // `originalsFile` keeps the first battery's originals; each other battery's go beside it, with
    // its name ("original-charge-thresholds-BAT1.json").
    SystemBatteriesSmcClient(power::PowerSupplyClass supplies, QString originalsFile, RechargeBand band, Log log);

    // kIOReturnNotFound when the machine has no battery.
    IOReturn open() override;
    void close() override;
    bool isOpen() const override;
    IOReturn keyInfo(std::uint32_t key, KeyInfo& info) override;
    IOReturn readBytes(std::uint32_t key, const KeyInfo& info, KeyBytes& bytes) override;
    IOReturn writeBytes(std::uint32_t key, const KeyInfo& info, const KeyBytes& bytes) override;
    IOReturn restoreOriginals() override;
    bool readsOnly() const override;
    QString lastFailureReason() const override;
    std::optional<LimitInForce> limitInForce() const override;

    // The file of a battery's originals.
    static QString originalsFileOf(const QString& originalsFile, const QString& battery, bool first);

private:
    // Runs `call` on each battery held, all of them whatever each answers; the first failure is
    // answered, and its reason kept.
    IOReturn eachBattery(const std::function<IOReturn(PowerSupplySmcClient&)>& call);

    const power::PowerSupplyClass supplies_;
    const QString originalsFile_;
    const RechargeBand band_;
    const Log log_;
    // Called on the SMC queue only, like every user client.
    std::vector<std::unique_ptr<PowerSupplySmcClient>> batteries_;
    QString lastFailure_;
};

} // namespace platform::smc
