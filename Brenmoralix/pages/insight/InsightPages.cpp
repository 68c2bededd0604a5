/*
 * Builds the five page models as children of one object, then the bindings that connect them to
 * the application model. The order matters, since the bindings take the finished pointers.
 */
#include "Brenmoralix/pages/insight/InsightPages.h"

#include "platform/clock/Scheduler.h"

// The thermal model's clock holds `scheduler` by reference, so the scheduler must outlive it.
InsightPages::InsightPages(BatteryModel& model, platform::Preferences& preferences, Platform platform,
                           platform::Scheduler& scheduler, QObject* parent)
    : QObject(parent), overview_(new OverviewPageModel(&QDate::currentDate, this)),
      health_(new HealthPageModel(std::move(platform.chooseSavePath), this)),
      thermal_(new ThermalPageModel([&scheduler] { return scheduler.wallNow(); }, this)),
      powerFlow_(new PowerFlowPageModel(this)),
      notifications_(new NotificationsPageModel(std::move(platform.openNotificationSettings), this)) {
    // A child of the pages: it lives as long as they do.
    new InsightBindings(model, preferences, std::move(platform.readHardware),
                        {overview_, health_, thermal_, powerFlow_, notifications_}, scheduler, this);
}
