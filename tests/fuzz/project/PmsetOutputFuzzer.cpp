// What `pmset` prints, read as the service reads it: the assertion listing of the drain report, the
// battery limit and macOS's reason for overriding it, and the custom settings that show Optimized
// Battery Charging and macOS's own limit. The first byte is the tool's exit status; the rest its
// output, answered to every run of every tool.

#include "BrenmoralixDaemon/adapters/NativeChargeLimitManager.h"
#include "BrenmoralixDaemon/adapters/SystemTool.h"
#include "BrenmoralixDaemon/control/SystemOverrides.h"
#include "BrenmoralixDaemon/telemetry/PowerAssertionListing.h"
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/process/FakeProcessRunner.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

class SomeoneAtTheConsole final : public platform::power::ConsoleUser {
public:
    std::optional<QString> consoleUser() override { return QStringLiteral("ada"); }
    std::optional<platform::power::ConsoleAccount> consoleAccount() override {
        return platform::power::ConsoleAccount{QStringLiteral("ada"), QStringLiteral("/Users/ada")};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int status = data[0] % 3; // 0, 1, or 2
    const QByteArray output(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const telemetry::AssertionListing listing = telemetry::AssertionListing::parse(QString::fromUtf8(output));
    for (const PowerAssertion& assertion : listing.assertions)
        fuzz::require(!assertion.type.isEmpty(), "a listed assertion has a type");

    platform::ManualScheduler scheduler;
    auto runner = std::make_shared<platform::FakeProcessRunner>();
    runner->setHandler([status, output](const platform::ProcessRequest&) {
        return platform::FakeProcessRunner::exited(status, output);
    });
    PmsetProvider provider(scheduler, runner, std::make_shared<SomeoneAtTheConsole>(), [](const QString&) {});
    if (const std::optional<int> limit = provider.readBattlimit())
        fuzz::require(*limit >= 0 && *limit <= 255, "pmset's limit is a byte");
    (void)provider.readLimit();
    (void)provider.readOverrideInfo();

    const platform::ProfileSystemInfo sonoma(platform::MachineProfile{1, QStringLiteral("Mac14,2"), {14, 5, 0}, {}});
    system_tool::ToolPmsetReadings readings(runner, {});
    platform::MemoryPreferences preferences;
    SystemOverrides overrides(scheduler, *runner, readings, sonoma, preferences, [](const QString&) {});
    (void)overrides.isOBCEnabled();
    (void)overrides.isNativeChargeLimitActive();
    (void)overrides.switchOffReenabledOverrides();
    scheduler.runUntilIdle();
    return 0;
}
