#include "BrenmoralixDaemon/control/SailingDischarge.h"

#include "BrenmoralixDaemon/control/MainQueue.h"
#include "BrenmoralixDaemon/control/ServiceText.h"

QString rawValue(SailingState state) {
    return state == SailingState::paused ? QStringLiteral("paused") : QStringLiteral("idle");
}

std::optional<SailingState> sailingStateFromRawValue(QStringView text) {
    if (text == u"idle")
        return SailingState::idle;
    if (text == u"paused")
        return SailingState::paused;
    return std::nullopt;
}

SailingDischarge::SailingDischarge(Links links) : links_(links) {}

void SailingDischarge::startDischargeMode(double targetPercentage, ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    (void)targetPercentage;
    reply(false, service_text::kNotAvailable);
}

void SailingDischarge::cancelDischargeMode(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reply(false, service_text::kNotAvailable);
}

void SailingDischarge::startSailingMode(double limit, double hysteresis, ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    (void)limit;
    (void)hysteresis;
    reply(false, service_text::kNotAvailable);
}

void SailingDischarge::cancelSailingMode(ResultReply reply) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reply(false, service_text::kNotAvailable);
}

void SailingDischarge::releaseDischargeAssertion() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
}

void SailingDischarge::dischargeTargetReached() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    state_.isDischargeActive = false;
    state_.dischargeStartTime.reset();
}

void SailingDischarge::setSailingState(SailingState state) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    state_.sailingState = state;
}
