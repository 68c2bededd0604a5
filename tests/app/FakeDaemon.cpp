/*
 * Gives the client's tests a scripted service link whose proxies log calls for the test to inspect
 * and answer.
 */
#include "tests/app/FakeDaemon.h"

FakeLink::FakeLink() {
    answer<VersionReply>(kBrenmoralixProtocolVersion);
    answer<BoolReply>(true);
    answer<ResultReply>(true, std::nullopt);
    answer<ProbeReply>(true, std::uint8_t{80}, std::nullopt);
}

std::unique_ptr<BrenmoralixDaemonProxy> FakeLink::proxy(platform::ipc::ErrorHandler onError) {
    return std::make_unique<BrenmoralixDaemonProxy>(
        std::make_shared<testsupport::RecordingDaemon>(answers, [this, onError](testsupport::RecordedCall call) {
            // Each call keeps the error handler of its own proxy, so a test can fail that call
            // alone. The recorder captures this link, which must outlive the proxies it hands out.
            calls.push_back({std::move(call), onError});
        }));
}

std::vector<FakeLink::Call*> FakeLink::callsTo(const QString& selector) {
    std::vector<Call*> found;
    for (Call& call : calls) {
        if (call.selector == selector)
            found.push_back(&call);
    }
    return found;
}

std::vector<QString> FakeLink::settingsJson() {
    std::vector<QString> sent;
    for (const Call* call : callsTo(DaemonSelector::updateSettingsJSON))
        sent.push_back(call->argument<QString>(0));
    return sent;
}
