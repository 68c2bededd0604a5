/*
 * Gives QML a single object from which the dashboard reaches the view model of each insight page.
 * The pointers are set in the constructor and have no setters, which is what lets the properties
 * be CONSTANT: a view may read them once and follow each model's own signals from there.
 */
#pragma once

#include "Brenmoralix/pages/insight/HealthPageModel.h"
#include "Brenmoralix/pages/insight/InsightBindings.h"
#include "Brenmoralix/pages/insight/NotificationsPageModel.h"
#include "Brenmoralix/pages/insight/OverviewPageModel.h"
#include "Brenmoralix/pages/insight/PowerFlowPageModel.h"
#include "Brenmoralix/pages/insight/ThermalPageModel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The insight pages' view models, kept in step with the application model. The dashboard reads
// them as one object. Main thread only.
class InsightPages final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(OverviewPageModel* overview READ overview CONSTANT)
    Q_PROPERTY(HealthPageModel* health READ health CONSTANT)
    Q_PROPERTY(ThermalPageModel* thermal READ thermal CONSTANT)
    Q_PROPERTY(PowerFlowPageModel* powerFlow READ powerFlow CONSTANT)
    Q_PROPERTY(NotificationsPageModel* notifications READ notifications CONSTANT)

public:
    // What the pages need from the desktop, taken by value so that the constructor can move each
    // function on to its user.
    struct Platform {
        InsightBindings::ReadHardware readHardware;
        HealthPageModel::ChooseSavePath chooseSavePath;
        NotificationsPageModel::OpenSettings openNotificationSettings;
    };
    InsightPages(BatteryModel& model, platform::Preferences& preferences, Platform platform,
                 platform::Scheduler& scheduler, QObject* parent = nullptr);

    OverviewPageModel* overview() const { return overview_; }
    HealthPageModel* health() const { return health_; }
    ThermalPageModel* thermal() const { return thermal_; }
    PowerFlowPageModel* powerFlow() const { return powerFlow_; }
    NotificationsPageModel* notifications() const { return notifications_; }

private:
    // Made with this object as parent, so Qt deletes them with it and they must not be deleted
    // elsewhere.
    OverviewPageModel* overview_;
    HealthPageModel* health_;
    ThermalPageModel* thermal_;
    PowerFlowPageModel* powerFlow_;
    NotificationsPageModel* notifications_;
};
