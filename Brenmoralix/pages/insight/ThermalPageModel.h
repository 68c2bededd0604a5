#pragma once

#include "Brenmoralix/frame/PageViewModel.h"

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/clock/Scheduler.h"

#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

// What the thermal history page shows from the model.
struct ThermalInputs {
    std::vector<KXHistorySnapshot> history;
    int thermalState = 0; // ThermalMonitorService::ThermalState
    bool operator==(const ThermalInputs&) const = default;
};

// The thermal history page's view model: the chosen chart of the last 24 hours and the metrics.
// Chart points are in unit coordinates (0...1 across and down). Main thread only.
// Not final: QML registers a default-constructible type by deriving from it.
class ThermalPageModel : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(bool showsTemperature READ showsTemperature NOTIFY changed)
    Q_PROPERTY(QString chartTitle READ chartTitle NOTIFY changed)
    Q_PROPERTY(QString placeholder READ placeholder NOTIFY changed)
    Q_PROPERTY(QVariantList line READ line NOTIFY changed)
    Q_PROPERTY(QVariantList area READ area NOTIFY changed)
    Q_PROPERTY(QVariantList clampedMarks READ clampedMarks NOTIFY changed)
    Q_PROPERTY(QString averageTemperature READ averageTemperature NOTIFY changed)
    Q_PROPERTY(QString peak READ peak NOTIFY changed)
    Q_PROPERTY(QString peakColor READ peakColor NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString statusColor READ statusColor NOTIFY changed)

public:
    using Inputs = ThermalInputs;
    using Now = std::function<platform::WallTime()>;
    explicit ThermalPageModel(Now now, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    bool showsTemperature() const { return showsTemperature_; }
    QString chartTitle() const;
    // The chart's placeholder text; empty while there is a chart to draw.
    QString placeholder() const;
    QVariantList line() const;
    QVariantList area() const;
    // The points drawn on an edge because their temperature lies outside the scale.
    QVariantList clampedMarks() const;
    QString averageTemperature() const;
    QString peak() const;
    QString peakColor() const;
    QString status() const;
    QString statusColor() const;

    // The page came on screen: the thermal chart, and the history fetched again.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void showTemperature(bool temperature);

signals:
    void historyFetchRequested();

private:
    std::vector<QPointF> points() const;

    Now now_;
    bool showsTemperature_ = false;
    PageInputs<Inputs> inputs_{*this};
};
