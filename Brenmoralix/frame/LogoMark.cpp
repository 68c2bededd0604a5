#include "Brenmoralix/frame/LogoMark.h"

#include <QPainter>
#include <QSvgRenderer>

namespace {

QSvgRenderer& logoRenderer() {
    static QSvgRenderer renderer(QStringLiteral(":/Brenmoralix/frame/LogoIcon.svg"));
    return renderer;
}

} // namespace

LogoMark::LogoMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void LogoMark::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    logoRenderer().render(painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}
