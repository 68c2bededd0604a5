/*
 * Fills the caller's table with factories for the power layers that work through logind. Nothing
 * is built here: each factory makes a new object when it is called, on Qt's shared system bus
 * connection.
 */
#include "platform/logind/LogindConsoleUser.h"
#include "platform/logind/LogindInhibitors.h"
#include "platform/logind/LogindPowerAssertions.h"
#include "platform/logind/LogindSystemPower.h"

// The module's entry, found by name by the service (platform/logind/LogindLayers.h).
extern "C" __attribute__((visibility("default"))) void brx_logind_layers(platform::logind::LogindLayers* layers) {
    using namespace platform::logind;
    // The lambda captures nothing, so the log sink has to come with the call; it is moved on into
    // the new object.
    layers->makeSystemPower = [](LogSink log) -> std::shared_ptr<platform::power::SystemPower> {
        return std::make_shared<LogindSystemPower>(QDBusConnection::systemBus(), std::move(log));
    };
    layers->makeReadings = []() -> std::shared_ptr<platform::pmset::PmsetReadings> {
        return std::make_shared<LogindPmsetReadings>(QDBusConnection::systemBus());
    };
    layers->makeConsoleUser = []() -> std::shared_ptr<platform::power::ConsoleUser> {
        return std::make_shared<LogindConsoleUser>(QDBusConnection::systemBus());
    };
    layers->makePowerAssertions = [](LogSink log) -> std::shared_ptr<platform::power::PowerAssertions> {
        return std::make_shared<LogindPowerAssertions>(QDBusConnection::systemBus(), std::move(log));
    };
}
