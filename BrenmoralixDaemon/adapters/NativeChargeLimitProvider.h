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
        bool operator==(const OverrideInfo&) const = default;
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
    // The limit from pmset, else from the Battery-settings preferences.
    virtual std::optional<int> readLimit() {
        const std::optional<int> fromPmset = readLimitFromPmset();
        return fromPmset ? fromPmset : readLimitFromBatteryUIPrefs();
    }
    // At shutdown: macOS's limit as it was before the service's own writes, unless the user chose
    // another since.
    virtual void restoreLimitFromBeforeOwnWrites() {}
    // The user chose `limit` in macOS's own settings: it is theirs, and what shutdown leaves.
    virtual void noteUsersOwnLimit(int limit) { (void)limit; }
    // Whether the machine's own limit is the very control the service holds the battery with (a
    // laptop's end threshold), rather than a setting beside it: any difference from the user's limit
    // is then the firmware's to charge to, whichever way it differs.
    virtual bool isTheHeldLimit() const { return false; }
    // The limit the service last wrote into macOS's own; none before its first write.
    virtual std::optional<int> lastWrittenLimit() const { return std::nullopt; }
};
