#pragma once

#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "platform/power/PowerSupplyClass.h"

// A laptop's own charge limit: the battery's end threshold, which other programs (the desktop's
// battery setting, a power tool, a user's echo) set as well. The service's own limit writes reach
// the same attribute through the SMC client, so there is nothing more to write here; reading it
// is how the service sees another program's limit, which it adopts when its preference says that
// the machine's own limit leads. Main queue.
class PowerSupplyLimitProvider final : public NativeChargeLimitProvider {
public:
    explicit PowerSupplyLimitProvider(platform::power::PowerSupplyClass supplies = platform::power::PowerSupplyClass());

    std::optional<int> readBattlimit() override;
    std::optional<int> readLimit() override;
    // The SMC client's limit write is this limit: it is in step already.
    bool writeLimit(int limit) override;
    bool isTheHeldLimit() const override { return true; }
    // Nothing of the system's own charges a laptop past its threshold on purpose: what does is its
    // firmware, or another program.
    OverrideInfo readOverrideInfo() override {
        return {QStringLiteral("the battery charged past its threshold (its firmware or another program)"), true};
    }

private:
    const platform::power::PowerSupplyClass supplies_;
};
