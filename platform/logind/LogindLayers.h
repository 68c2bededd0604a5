#pragma once

#include "platform/pmset/PmsetReadings.h"
#include "platform/power/PowerLayers.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Sleep and wake, who keeps the machine awake, and who is at the console, from logind on the system
// bus: the real machine's SystemPower, power-assertion listing and console user. They need QtDBus, which a service on
// the simulated Mac must not load, so they live in a module beside the service that it loads only when it holds a real
// machine.
namespace platform::logind {

using LogSink = std::function<void(const QString&)>;

struct LogindLayers {
    // A registration for sleep and wake of its own (each holds its own delay inhibitor); `log`
    // takes why there are no sleep notices, or why a sleep will not wait for the service.
    std::function<std::shared_ptr<power::SystemPower>(LogSink log)> makeSystemPower;
    // logind's inhibitors as the power-assertion listing; the macOS-only readings are none.
    std::function<std::shared_ptr<pmset::PmsetReadings>()> makeReadings;
    // The user of seat0's active session as the console user.
    std::function<std::shared_ptr<power::ConsoleUser>()> makeConsoleUser;
    // The service's power assertions as logind's inhibitors; `log` takes, once, why none is held.
    std::function<std::shared_ptr<power::PowerAssertions>(LogSink log)> makePowerAssertions;
};

// The module's one entry: fills in the layers. C linkage, so that the service finds it by name.
using ModuleEntry = void (*)(LogindLayers* layers);
inline constexpr char kModuleEntry[] = "brx_logind_layers";
inline constexpr char kModuleFileName[] = "brx-logind.so";

// The layers of the module at `path`; none, with why in `why`, when it cannot be loaded. A loaded
// module stays for the life of the process.
std::optional<LogindLayers> loadLogindLayers(const QString& path, QString* why);

// The layers of the machine without logind: no sleep notices (registration fails), no readings,
// nobody at the console with no change notices (the caller looks again itself), and every power
// assertion refused.
LogindLayers absentLogindLayers();

} // namespace platform::logind
