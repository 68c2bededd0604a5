#pragma once

#include <QString>

#include <optional>

// macOS's own charge limit, read and written through pmset and the console user's battery
// preferences. Every call is synchronous (it runs a tool), so callers keep it off hot paths. The
// base class is the idle form: no limit known, nothing written.
class NativeChargeLimitProvider {
public:
    // Whether macOS is charging past its own limit on purpose, and why.
    struct OverrideInfo {
        QString reason;
        bool isActive = false;
    };

    virtual ~NativeChargeLimitProvider() = default;
    virtual OverrideInfo readOverrideInfo() { return {}; }
    // The limit in force (pmset first, then the preferences); none when neither gives one.
    virtual std::optional<int> readBattlimit() { return std::nullopt; }
    // The number is passed through unchanged: callers choose and clamp it.
    virtual bool writeLimit(int limit) {
        (void)limit;
        return false;
    }
    virtual std::optional<int> readLimitFromPmset() { return std::nullopt; }
    virtual std::optional<int> readLimitFromBatteryUIPrefs() { return std::nullopt; }
};
