/*
 * Supplies the logind layers as four factories, either filled in by a module loaded at run time or
 * made from local classes that refuse or report nothing. A module that leaves a factory empty is
 * turned down as a whole, so whoever receives the layers can call each one without testing it.
 */
#include "platform/logind/LogindLayers.h"

#include <QLibrary>

namespace platform::logind {
namespace {

class NoSystemPower final : public power::SystemPower {
public:
    bool registerForSystemPower(Handler) override { return false; }
    void allowPowerChange(std::int64_t) override {}
};

class NoPmsetReadings final : public pmset::PmsetReadings {
public:
    std::optional<QString> customSettings() override { return std::nullopt; }
    std::optional<QString> chargeLimitSettings() override { return std::nullopt; }
    void assertionListing(Scheduler& scheduler, std::function<void(std::optional<QString>)> done) override {
        scheduler.post([done = std::move(done)] { done(std::nullopt); });
    }
};

// setChangeHandler() is not overridden, so the base class's answer stands.
class NoConsoleUser final : public power::ConsoleUser {
public:
    std::optional<QString> consoleUser() override { return std::nullopt; }
    std::optional<power::ConsoleAccount> consoleAccount() override { return std::nullopt; }
};

} // namespace

std::optional<LogindLayers> loadLogindLayers(const QString& path, QString* why) {
    // Never unloaded: the objects it makes live as long as the service.
    QLibrary module(path);
    // Symbols are bound at load time, so a module with an unresolved one fails here with a reason,
    // not later at its first call.
    module.setLoadHints(QLibrary::ResolveAllSymbolsHint);
    // resolve() loads the library when needed, so a null entry means either a failed load or a
    // missing symbol; errorString() tells which.
    const auto entry = reinterpret_cast<ModuleEntry>(module.resolve(kModuleEntry));
    if (!entry) {
        if (why)
            *why = module.errorString();
        return std::nullopt;
    }
    // The factories refer to code inside the module. QLibrary's destructor does not unload it, so
    // they remain callable after `module` goes out of scope.
    LogindLayers layers;
    entry(&layers);
    if (!layers.makeSystemPower || !layers.makeReadings || !layers.makeConsoleUser || !layers.makePowerAssertions) {
        if (why)
            *why = QStringLiteral("%1 gave no layers").arg(path);
        return std::nullopt;
    }
    return layers;
}

LogindLayers absentLogindLayers() {
    return LogindLayers{[](LogSink) { return std::make_shared<NoSystemPower>(); },
                        [] { return std::make_shared<NoPmsetReadings>(); },
                        [] { return std::make_shared<NoConsoleUser>(); },
                        [](LogSink) { return std::make_shared<power::RefusedPowerAssertions>(); }};
}

} // namespace platform::logind
