#include "tests/app/FakeDaemon.h"

namespace {

class FakeProxy final : public BrenmoralixDaemonProtocol {
public:
    FakeProxy(FakeLink& link, platform::ipc::ErrorHandler onError) : link_(link), onError_(std::move(onError)) {}

    void getProtocolVersion(VersionReply reply) override {
        record(DaemonSelector::getProtocolVersion, {}, [&link = link_, reply] { reply(link.version); });
    }
    void getBatteryState(StateReply reply) override {
        record(DaemonSelector::getBatteryState, {}, [&link = link_, reply] { reply(link.state); });
    }
    void getAnalyticsHistory(HistoryReply reply) override {
        record(DaemonSelector::getAnalyticsHistory, {}, [&link = link_, reply] { reply(link.history); });
    }
    void updateSettingsJSON(const QString& json) override { link_.settingsJson.push_back(json); }
    void toggleCharging(BoolReply reply) override { boolCall(DaemonSelector::toggleCharging, reply); }
    void startDischargeMode(double target, ResultReply reply) override {
        resultCall(DaemonSelector::startDischargeMode, {target}, reply);
    }
    void cancelDischargeMode(ResultReply reply) override { resultCall(DaemonSelector::cancelDischargeMode, {}, reply); }
    void startSailingMode(double limit, double hysteresis, ResultReply reply) override {
        resultCall(DaemonSelector::startSailingMode, {limit, hysteresis}, reply);
    }
    void cancelSailingMode(ResultReply reply) override { resultCall(DaemonSelector::cancelSailingMode, {}, reply); }
    void startCalibration(ResultReply reply) override { resultCall(DaemonSelector::startCalibration, {}, reply); }
    void cancelCalibration(ResultReply reply) override { resultCall(DaemonSelector::cancelCalibration, {}, reply); }
    void probeSMCConnection(ProbeReply reply) override {
        record(DaemonSelector::probeSMCConnection, {},
               [&link = link_, reply] { reply(link.success, link.bclm, link.message); });
    }
    void checkOptimizedBatteryCharging(ResultReply reply) override {
        resultCall(DaemonSelector::checkOptimizedBatteryCharging, {}, reply);
    }
    void disableOptimizedBatteryCharging(ResultReply reply) override {
        resultCall(DaemonSelector::disableOptimizedBatteryCharging, {}, reply);
    }
    void readNativeChargeLimit(NativeLimitReply reply) override {
        record(DaemonSelector::readNativeChargeLimit, {}, [&link = link_, reply] { reply(link.nativeLimit); });
    }
    void blockCalibrationOverride(BoolReply reply) override {
        boolCall(DaemonSelector::blockCalibrationOverride, reply);
    }

private:
    void record(const QString& selector, std::vector<double> arguments, std::function<void()> reply) {
        link_.calls.push_back({selector, std::move(arguments), std::move(reply), onError_});
    }
    void boolCall(const QString& selector, BoolReply reply) {
        record(selector, {}, [&link = link_, reply] { reply(link.success); });
    }
    void resultCall(const QString& selector, std::vector<double> arguments, ResultReply reply) {
        record(selector, std::move(arguments), [&link = link_, reply] { reply(link.success, link.message); });
    }

    FakeLink& link_;
    platform::ipc::ErrorHandler onError_;
};

} // namespace

std::unique_ptr<BrenmoralixDaemonProxy> FakeLink::proxy(platform::ipc::ErrorHandler onError) {
    return std::make_unique<BrenmoralixDaemonProxy>(std::make_shared<FakeProxy>(*this, std::move(onError)));
}

std::vector<FakeLink::Call*> FakeLink::callsTo(const QString& selector) {
    std::vector<Call*> found;
    for (Call& call : calls) {
        if (call.selector == selector)
            found.push_back(&call);
    }
    return found;
}
