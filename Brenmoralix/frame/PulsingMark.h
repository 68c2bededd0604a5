#pragma once

#include "platform/layers/OverlaySurface.h"

#include <QBasicTimer>
#include <QColor>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QRect>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

// A small mark (the logo, a symbol) that pulses while a state lasts: while `pulsing` and shown, it
// fades from full opacity down to `low` and back in steps of 200 ms, a round every `period` ms, and
// stands at full opacity again when the pulse stops or its window or page goes out of sight.
//
// Five steps a second read as the same breathing as an animation at the display's rate, at a twelfth
// of the frames; they are taken by a plain timer of the mark's own, not by the animation system,
// which keeps ticking at the display's rate while any animation runs.
//
// Where the mark sits on a plain `backdrop` of one colour (a card's face, the window's colour), the
// steps are shown on a surface of its own over the mark: the window draws no frame for them, where a
// change of the item's opacity would have the scene graph walk and draw the whole window at every
// step, for as long as the page shows. The steps are drawn over the backdrop once and kept. The
// surface is used only while nothing of the window can be drawn over the mark or cut it:
//   - the mark lies whole inside every clipping item above it (a scrolled list) and inside the window;
//   - it and the items above it are fully opaque;
//   - no popup of the window shows (a menu, a dialog, a tool tip), nor anything the view says
//     `covered` it (a toast);
//   - its place stood still over the last step: while the page scrolls or its layout moves, the
//     steps change the item's opacity, drawn with the window's frames, and the surface comes back one
//     step after the place stopped.
// Otherwise the steps change the item's own opacity, except where the mark is scrolled wholly out of
// view: there its steps are only counted (`pulseOpacity`), and nothing is drawn for them.
class PulsingMark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool pulsing READ isPulsing WRITE setPulsing NOTIFY pulsingChanged)
    Q_PROPERTY(double low READ low WRITE setLow NOTIFY lowChanged)
    Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY periodChanged)
    Q_PROPERTY(QColor backdrop READ backdrop WRITE setBackdrop NOTIFY backdropChanged)
    Q_PROPERTY(bool covered READ isCovered WRITE setCovered NOTIFY coveredChanged)
    // The opacity the mark is shown at now, whichever way it is drawn: 1 at rest.
    Q_PROPERTY(double pulseOpacity READ pulseOpacity NOTIFY pulseOpacityChanged)
    // Whether the steps are shown on the mark's own surface now.
    Q_PROPERTY(bool pulsesOnItsOwnSurface READ pulsesOnItsOwnSurface NOTIFY pulseOpacityChanged)

public:
    static constexpr int kStepMilliseconds = 200;

    explicit PulsingMark(QQuickItem* parent = nullptr);
    ~PulsingMark() override;
    void paint(QPainter* painter) override;

    bool isPulsing() const { return pulsing_; }
    void setPulsing(bool pulsing);
    double low() const { return low_; }
    void setLow(double low);
    int period() const { return period_; }
    void setPeriod(int period);
    QColor backdrop() const { return backdrop_; }
    void setBackdrop(const QColor& backdrop);
    bool isCovered() const { return covered_; }
    void setCovered(bool covered);
    double pulseOpacity() const { return shownOpacity_; }
    bool pulsesOnItsOwnSurface() const;

signals:
    void pulsingChanged();
    void lowChanged();
    void periodChanged();
    void backdropChanged();
    void coveredChanged();
    void pulseOpacityChanged();

protected:
    // Draws the mark at full opacity into `size` points, for the item and for the surface's steps.
    virtual void drawMark(QPainter& painter, const QSizeF& size) const = 0;
    // What `drawMark` draws changed: the item is drawn again and the kept steps are dropped.
    void markChanged();

    void timerEvent(QTimerEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

private:
    // The steps of a round, at least two: down to `low` and back up.
    int stepCount() const;
    double stepOpacity(int step) const;
    // Starts or stops the steps after the pulse, the mark's visibility or its window changed.
    void follow();
    // Shows the current step (full opacity when not pulsing) the way the mark can show it now.
    // At a step, the surface may come back; between steps it only stays or goes.
    void showPulseStep(bool atStep);
    // The mark's place in its window, whole points, where its own surface may show it now.
    std::optional<QRect> placeForItsOwnSurface() const;
    bool popupShows() const;
    // Whether the mark lies wholly outside the window or a clipping item above it.
    bool outOfSight() const;
    // A frame of the window: what it drew may have moved the mark or put something over it.
    void windowDrewAFrame();
    // The mark at `step`'s opacity over the backdrop, `size` points at `ratio` pixels a point.
    const QImage& stepPicture(int step, QSize size, qreal ratio);

    bool pulsing_ = false;
    double low_ = 0.4;
    int period_ = 1400;
    bool covered_ = false;
    QColor backdrop_; // invalid: no plain backdrop, no surface of its own
    int step_ = 0;
    double shownOpacity_ = 1.0;
    QBasicTimer stepTimer_;
    // The place seen at the last step, and whether a frame since showed it elsewhere.
    std::optional<QRect> placeAtLastStep_;
    bool movedSinceLastStep_ = false;
    QPointer<QQuickWindow> followedWindow_;
    QMetaObject::Connection windowShown_;
    QMetaObject::Connection windowFrames_;
    std::unique_ptr<platform::layers::OverlaySurface> surface_;
    QRect surfacePlace_;
    std::vector<QImage> pictures_;
    QColor picturesBackdrop_;
    QSize picturesSize_;
    qreal picturesRatio_ = 0;
};
