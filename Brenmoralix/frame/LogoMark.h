#pragma once

#include "platform/layers/OverlaySurface.h"

#include <QBasicTimer>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <memory>

// The product's "LogoIcon" artwork, drawn from its SVG with the SVG renderer straight into the
// item (no image cache to keep or empty).
//
// While `pulsing`, the mark fades to 0.45 and back in steps of 200 ms (1.2 s a round) and stands at
// full opacity again when the pulse stops. The steps are taken by a plain timer of the mark's own, not
// by a QML timer and a binding, which run through the animation system and the JavaScript engine at
// every step.
//
// Where the mark sits on a plain `backdrop` of one colour (the panel's header), each step is shown on
// a surface of its own over the mark: the window draws no frame for it, where a change of the item's
// opacity would have the scene graph walk and draw the whole window at every step. The six steps are
// drawn once over the backdrop and kept. While something of the window passes over the mark
// (`covered`: a toast, a sheet), or without a backdrop, the steps change the item's opacity instead.
class LogoMark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool pulsing READ isPulsing WRITE setPulsing NOTIFY pulsingChanged)
    Q_PROPERTY(QColor backdrop READ backdrop WRITE setBackdrop NOTIFY backdropChanged)
    Q_PROPERTY(bool covered READ isCovered WRITE setCovered NOTIFY coveredChanged)
    // The opacity the mark is shown at now, whichever way it is drawn: 1 at rest.
    Q_PROPERTY(double pulseOpacity READ pulseOpacity NOTIFY pulseOpacityChanged)
    // Whether the steps are shown on the mark's own surface now.
    Q_PROPERTY(bool pulsesOnItsOwnSurface READ pulsesOnItsOwnSurface NOTIFY pulseOpacityChanged)

public:
    explicit LogoMark(QQuickItem* parent = nullptr);
    ~LogoMark() override;
    void paint(QPainter* painter) override;

    bool isPulsing() const { return pulsing_; }
    void setPulsing(bool pulsing);
    QColor backdrop() const { return backdrop_; }
    void setBackdrop(const QColor& backdrop);
    bool isCovered() const { return covered_; }
    void setCovered(bool covered);
    double pulseOpacity() const { return shownOpacity_; }
    bool pulsesOnItsOwnSurface() const;

signals:
    void pulsingChanged();
    void backdropChanged();
    void coveredChanged();
    void pulseOpacityChanged();

protected:
    void timerEvent(QTimerEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    static constexpr int kPulseStepCount = 6;

    // Shows the current step (full opacity when not pulsing) the way the mark can show it now.
    void showPulseStep();
    bool canUseItsOwnSurface() const;
    // The mark at `step`'s opacity over the backdrop, `size` points at `ratio` pixels a point.
    const QImage& pulseFrame(int step, QSize size, qreal ratio);

    bool pulsing_ = false;
    bool covered_ = false;
    QColor backdrop_; // invalid: no plain backdrop, no surface of its own
    int pulseStep_ = 0;
    double shownOpacity_ = 1.0;
    QBasicTimer pulseTimer_;
    std::unique_ptr<platform::layers::OverlaySurface> surface_;
    std::array<QImage, kPulseStepCount> frames_;
    QColor framesBackdrop_;
    QSize framesSize_;
    qreal framesRatio_ = 0;
};
