#pragma once

#include "Brenmoralix/shell/DaemonConnector.h"

#include "tests/support/RecordingDaemon.h"

#include <QString>

#include <deque>
#include <memory>
#include <vector>

// An in-process service for the client's tests: every connection attempt is a FakeLink that
// records the calls sent over it and lets the test answer, fail, push or invalidate.
struct FakeLink final : DaemonLink {
    struct Call : testsupport::RecordedCall {
        platform::ipc::ErrorHandler onError;
    };

    // A service that accepts every command: version 1, success, a BCLM of 80.
    FakeLink();

    DaemonConnector::Handlers handlers;
    std::deque<Call> calls; // stable addresses while calls are added
    // What a recorded call's `reply` answers, by reply type; set before the reply is given.
    std::shared_ptr<testsupport::StandingAnswers> answers = std::make_shared<testsupport::StandingAnswers>();

    template <class Reply, class... V> void answer(V&&... values) { answers->set<Reply>(std::forward<V>(values)...); }

    std::unique_ptr<BrenmoralixDaemonProxy> proxy(platform::ipc::ErrorHandler onError) override;

    // Calls recorded under `selector`.
    std::vector<Call*> callsTo(const QString& selector);
    // The settings records sent, in order.
    std::vector<QString> settingsJson();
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
