#pragma once

#include "Brenmoralix/shell/DaemonConnector.h"

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

// An in-process service for the client's tests: every connection attempt is a FakeLink that
// records the calls sent over it and lets the test answer, fail, push or invalidate.
struct FakeLink final : DaemonLink {
    struct Call {
        QString selector;
        std::vector<double> arguments;
        std::function<void()> reply; // answers with the test's values, set per call below
        platform::ipc::ErrorHandler onError;
    };

    DaemonConnector::Handlers handlers;
    std::deque<Call> calls; // stable addresses while calls are added
    std::vector<QString> settingsJson;
    // Answers, used when the test calls `reply` of a recorded call.
    qint64 version = 1;
    KXBatteryState state{};
    std::vector<KXHistorySnapshot> history{};
    bool success = true;
    std::optional<QString> message{};
    std::uint8_t bclm = 80;
    std::optional<qint64> nativeLimit{};

    std::unique_ptr<BrenmoralixDaemonProxy> proxy(platform::ipc::ErrorHandler onError) override;

    // Calls recorded under `selector`.
    std::vector<Call*> callsTo(const QString& selector);
    void invalidate() { handlers.onInvalidated(); }
    void interrupt() { handlers.onInterrupted(); }
    void push(const KXBatteryState& pushed) {
        if (auto client = handlers.exported.lock())
            client->batteryStateDidChange(pushed);
    }
    std::shared_ptr<BrenmoralixClientProtocol> exported() const { return handlers.exported.lock(); }
};

struct FakeConnector final : DaemonConnector {
    // Shared with the test, which keeps it after the client took the connector.
    std::shared_ptr<std::vector<std::shared_ptr<FakeLink>>> links =
        std::make_shared<std::vector<std::shared_ptr<FakeLink>>>();

    std::shared_ptr<DaemonLink> connect(Handlers handlers) override {
        auto link = std::make_shared<FakeLink>();
        link->handlers = std::move(handlers);
        links->push_back(link);
        return link;
    }
};
