#include "BrenmoralixDaemon/control/TravelAutomation.h"

#include "core/contract/JsonCoding.h"

TravelAutomation::TravelAutomation(Links links)
    : links_(links),
      // The queue only times the runs, and the plans belong to the main queue: a strand of it
      // costs no thread and each run no hop.
      utilityQueue_(
          std::make_shared<platform::MainQueueStrand>(links_.scheduler, QStringLiteral("app.brenmoralix.travel"))) {}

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
    // Each run schedules the next, and runs only while the service lives.
    struct Reharvest {
        ServiceLifetime lifetime;
        TravelAutomation* owner;
        std::shared_ptr<platform::SerialQueue> queue;
        platform::WorkItem token;
        void operator()() const {
            const auto alive = lifetime.lock();
            if (token.isCancelled() || !alive)
                return;
            owner->reharvestNow();
            queue->asyncAfter(platform::seconds(kReharvestInterval), *this);
        }
    };
    utilityQueue_->async(Reharvest{links_.lifetime, this, utilityQueue_, reharvestTimer_});
}

void TravelAutomation::reharvestNow() {
    BRX_ASSERT_MAIN_QUEUE(links_.scheduler);
    const KXBatteryState& record = links_.charge.record();
    links_.planning.reharvest(TravelHarvestInputs{settings_, record.percentage, record.timeToFull, {}});
    // A plan whose charge window opened or closed with this run is followed at once.
    const bool open = links_.planning.activeChargePlan().has_value();
    if (open != chargeWindowOpen_) {
        chargeWindowOpen_ = open;
        links_.charge.applyThresholdLogic();
    }
}
