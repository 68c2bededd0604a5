#pragma once

#include "platform/pmset/PmsetReadings.h"
#include "platform/process/ProcessRunner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The macOS command-line tools the service runs for macOS's own power settings (pmset, and
// defaults through sudo), named by their macOS path. Runs that block the main queue are bounded:
// a tool that hangs is stopped after the time-out and the overrun is logged, so the service goes
// on deciding about the battery.
namespace system_tool {

inline const QString kPmset = QStringLiteral("/usr/bin/pmset");
inline const QString kSudo = QStringLiteral("/usr/bin/sudo");
inline const QString kDefaults = QStringLiteral("/usr/bin/defaults");

inline constexpr double kTimeoutSeconds = 5;

// The request for `macPath` with `arguments`: the stand-in of that tool here, bounded.
platform::ProcessRequest request(const QString& macPath, const QStringList& arguments);

// Runs the tool and waits for it; `log` gets one line ("<tool> <arguments> overran ...") when it
// overran its time-out.
platform::ProcessResult run(platform::ProcessRunner& runner, const QString& macPath, const QStringList& arguments,
                            const std::function<void(const QString&)>& log);

// The tool's standard output as text, or none when it did not start or printed nothing that
// decodes (a failed exit status still counts as output, as callers read what it printed).
std::optional<QString> outputText(const platform::ProcessResult& result);

// pmset's readings taken by running the tool (bounded), for a machine whose power-management layer
// cannot be asked directly. The custom settings wait on the calling queue; the assertion listing
// runs on a thread of its own. `log` gets a line when a run overran its time-out.
class ToolPmsetReadings final : public platform::pmset::PmsetReadings {
public:
    ToolPmsetReadings(std::shared_ptr<platform::ProcessRunner> runner, std::function<void(const QString&)> log);

    std::optional<QString> customSettings() override;
    std::optional<QString> chargeLimitSettings() override;
    void assertionListing(platform::Scheduler& scheduler, std::function<void(std::optional<QString>)> done) override;

private:
    std::shared_ptr<platform::ProcessRunner> runner_;
    std::function<void(const QString&)> log_;
};

} // namespace system_tool
