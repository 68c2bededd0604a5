#include "BrenmoralixDaemon/control/TravelAutomation.h"

#include "core/contract/JsonCoding.h"

TravelAutomation::TravelAutomation(Links links)
    : links_(links), utilityQueue_(links_.scheduler.makeSerialQueue(QStringLiteral("app.brenmoralix.travel"))) {}

TravelAutomation::~TravelAutomation() {
    reharvestTimer_.cancel();
}

void TravelAutomation::probe() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const std::optional<QByteArray> stored = links_.preferences.bytesValue(kSettingsKey);
    if (!stored)
        return;
    if (auto settings = contract::json::decode<TravelAutomationSettings>(*stored))
        settings_ = *settings;
}

void TravelAutomation::save(const TravelAutomationSettings& settings) {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    settings_ = settings;
    if (const auto encoded = contract::json::encode(settings))
        links_.preferences.setBytes(kSettingsKey, *encoded);
    links_.charge.showAutomationSettings();
}

void TravelAutomation::activate() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    reharvestTimer_.cancel();
    reharvestTimer_ = platform::WorkItem::make();
    // Each run schedules the next; the planning engine is reached only while the service lives.
    struct Reharvest {
        ServiceLifetime lifetime;
        TravelPlanning* planning;
        std::shared_ptr<platform::SerialQueue> queue;
        platform::WorkItem token;
        void operator()() const {
            if (token.isCancelled())
                return;
            const auto alive = lifetime.lock();
            if (!alive)
                return;
            planning->reharvest();
            queue->asyncAfter(platform::seconds(kReharvestInterval), *this);
        }
    };
    utilityQueue_->async(Reharvest{links_.lifetime, &links_.planning, utilityQueue_, reharvestTimer_});
}
