#pragma once

#include "BrenmoralixDaemon/adapters/NativeChargeLimitProvider.h"
#include "platform/clock/Scheduler.h"
#include "platform/pmset/PmsetReadings.h"
#include "platform/power/PowerLayers.h"
#include "platform/process/ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// macOS's own charge limit on Apple silicon (the Battery settings' limit): read, written and
// explained through `pmset` and the console user's Battery-settings preferences. The one place
// that knows those commands.
class PmsetProvider final : public NativeChargeLimitProvider {
public:
    using LogSink = std::function<void(const QString&)>;

    static inline const QString kBatteryUIDomain = QStringLiteral("com.apple.batteryui.charging.mac");
    static inline const QString kPriorLimitKey = QStringLiteral("com.apple.batteryui.charging.mac.prior.limit");
    static constexpr double kBattlimitCacheSeconds = 60;
    static constexpr double kPmsetFailureBackoffSeconds = 30;

    // `systemLog` gets the lines that go to the system log rather than the service's own log; the
    // platform logger when empty. pmset's limit is read through `readings`, and pmset and defaults
    // are asked through `tools`; each runs the tool through `runner` when null.
    PmsetProvider(platform::Scheduler& scheduler, std::shared_ptr<platform::ProcessRunner> runner,
                  std::shared_ptr<platform::power::ConsoleUser> consoleUser, LogSink systemLog = {},
                  std::shared_ptr<platform::pmset::PmsetReadings> readings = nullptr,
                  std::shared_ptr<platform::pmset::ToolLayer> tools = nullptr);

    // The limit pmset reports (0 to 255), from a cache for 60 s after a successful read.
    std::optional<int> readBattlimit() override;
    // The limit from pmset (which is not asked again for 30 s after it failed), else from the
    // Battery-settings preferences (80 to 100 only).
    std::optional<int> readLimit() override;
    // Why macOS is overriding its limit, in the user's words.
    OverrideInfo readOverrideInfo() override;
    // Writes the limit to pmset, then to the Battery-settings preferences; true when pmset took
    // it. The number is passed through unchanged: callers choose and clamp it.
    bool writeLimit(int limit) override;
    // At shutdown: puts back the limit macOS had before the service first wrote one, unless
    // someone (the user, in the Battery settings) has chosen another since the service's last write.
    void restoreLimitFromBeforeOwnWrites() override;
    std::optional<int> lastWrittenLimit() const override { return lastOwnWrite_; }
    void noteUsersOwnLimit(int limit) override { limitBeforeOwnWrites_ = limit; }

    std::optional<int> readLimitFromPmset() override;
    std::optional<int> readLimitFromBatteryUIPrefs() override;

private:
    platform::ProcessResult runPmset(const QStringList& arguments);
    platform::ProcessResult runTool(const QString& macPath, const QStringList& arguments);
    // pmset's battlimit text; none when it could not run or printed nothing readable.
    std::optional<QString> battlimitText();
    void writeLimitToBatteryUIPrefs(int limit);
    void checkQueue() const;

    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::ProcessRunner> runner_;
    std::shared_ptr<platform::power::ConsoleUser> consoleUser_;
    LogSink systemLog_;
    std::shared_ptr<platform::pmset::PmsetReadings> readings_;
    std::shared_ptr<platform::pmset::ToolLayer> tools_;

    // What pmset reported before the service's first write, and what the service wrote last.
    std::optional<int> limitBeforeOwnWrites_;
    std::optional<int> lastOwnWrite_;
    std::optional<std::uint8_t> battlimitCache_;
    std::optional<platform::MonotonicTime> battlimitCacheExpiry_;
    std::optional<platform::MonotonicTime> pmsetLimitLastNilDate_;
};
