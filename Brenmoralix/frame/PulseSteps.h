#pragma once

#include <QBasicTimer>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

// A symbol's repeating pulse, taken in steps: while `running`, `value` walks from 1 down to `low`
// and back in steps of 200 ms, a round every `period` ms, and stands at 1 when it stops. A view binds
// its opacity to `value`. Placed in an item, it steps only while that item shows: a page kept alive
// out of sight costs nothing.
//
// An animation of the opacity would have the window draw a frame at every display refresh, sixty a
// second for a pulse that runs as long as the page shows; five steps a second read as the same
// breathing and cost a twelfth of that. The steps are taken by a plain timer, not by the animation
// system, which keeps ticking at the display's rate while any animation runs.
class PulseSteps : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(double low READ low WRITE setLow NOTIFY lowChanged)
    Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY periodChanged)
    Q_PROPERTY(double value READ value NOTIFY valueChanged)

public:
    static constexpr int kStepMilliseconds = 200;

    explicit PulseSteps(QObject* parent = nullptr);

    bool isRunning() const { return running_; }
    void setRunning(bool running);
    double low() const { return low_; }
    void setLow(double low);
    int period() const { return period_; }
    void setPeriod(int period);
    double value() const { return value_; }

signals:
    void runningChanged();
    void lowChanged();
    void periodChanged();
    void valueChanged();

protected:
    void classBegin() override {}
    void componentComplete() override;
    void timerEvent(QTimerEvent* event) override;

private:
    // The steps of a round, at least two: down to `low` and back up.
    int stepCount() const;
    void show(double value);
    // Starts or stops the steps after `running` or the item's visibility changed.
    void follow();

    bool running_ = false;
    double low_ = 0.4;
    int period_ = 1400;
    int step_ = 0;
    double value_ = 1.0;
    QBasicTimer timer_;
    QPointer<QQuickItem> item_;
};
