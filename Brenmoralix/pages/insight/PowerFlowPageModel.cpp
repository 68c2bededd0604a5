/*
 * Turns the page's inputs into the maps and strings that QML draws. Each getter works its result
 * out afresh from inputs(), so there is no derived state to keep in step; the width set by the
 * view is the one extra piece of state, and only the diagram's layout uses it. The system's load
 * comes from the private load() wherever it is needed, so the diagram, the figure, its level and
 * its colour agree on whether there is one.
 */
#include "Brenmoralix/pages/insight/PowerFlowPageModel.h"

#include "Brenmoralix/pages/insight/ChartGeometry.h"
#include "Brenmoralix/pages/insight/PowerFlowRules.h"

#include <QThread>

QVariantList PowerFlowPageModel::sourceCards() const {
    const Inputs& in = inputs();
    // Zero or negative watts read "Idle" with a secondary value colour, while the icon keeps its
    // own. The test is on the raw number, not its text: 0.04 W shows as "0.0 W" and still counts
    // as active.
    const auto card = [](const QString& label, double watts, const QString& icon, const QString& color,
                         const QString& activeState) {
        return QVariantMap{{QStringLiteral("label"), label},
                           {QStringLiteral("value"), powerFlowPage::watts(watts)},
                           {QStringLiteral("state"), watts > 0 ? activeState : QStringLiteral("Idle")},
                           {QStringLiteral("icon"), icon},
                           {QStringLiteral("color"), color},
                           {QStringLiteral("valueColor"), watts > 0 ? color : QStringLiteral("secondary")}};
    };
    // The adapter's figure is its rating, and says so.
    return {card(QStringLiteral("AC Adapter"), in.acWatts, QStringLiteral("bolt.fill"), QStringLiteral("accent"),
                 QStringLiteral("Rating")),
            in.charging ? card(QStringLiteral("Battery In"), in.batteryWatts, QStringLiteral("arrow.down.circle.fill"),
                               QStringLiteral("green"), QStringLiteral("Active"))
                        : card(QStringLiteral("Battery Out"), in.batteryWatts, QStringLiteral("arrow.up.circle.fill"),
                               QStringLiteral("orange"), QStringLiteral("Active"))};
}

bool PowerFlowPageModel::hasFlow() const {
    return chartGeometry::hasPowerFlow(inputs().acWatts, inputs().batteryWatts);
}

void PowerFlowPageModel::setDiagramWidth(double width) {
    Q_ASSERT(QThread::currentThread() == thread());
    // Written as a negation so that NaN is turned away too; zero or negative widths leave the last
    // usable one in place, at first 600. An equal width announces nothing.
    if (width == diagramWidth_ || !(width > 0))
        return;
    diagramWidth_ = width;
    emit changed();
}

QVariantMap PowerFlowPageModel::diagram() const {
    const Inputs& in = inputs();
    // The load is passed on as an optional, so a missing figure reaches the layout as none and not
    // as 0 W. Positions come out for a space kDiagramHeight high.
    const auto layout = chartGeometry::sankeyLayout(in.acWatts, in.batteryWatts, in.charging, in.powerSource, load(),
                                                    QSizeF(diagramWidth_, kDiagramHeight));
    // Source and destinations share these keys. QML looks them up by name, so a key renamed here
    // only turns up there as undefined.
    const auto node = [](const chartGeometry::SankeyNode& n) {
        return QVariantMap{{QStringLiteral("x"), n.rect.x()},
                           {QStringLiteral("y"), n.rect.y()},
                           {QStringLiteral("width"), n.rect.width()},
                           {QStringLiteral("height"), n.rect.height()},
                           {QStringLiteral("watts"), powerFlowPage::watts(n.watts)},
                           {QStringLiteral("name"), n.name},
                           {QStringLiteral("color"), n.color}};
    };
    QVariantList destinations;
    for (const auto& destination : layout.destinations)
        destinations.append(node(destination));
    // A band carries its span at the source end and at the destination end; where it starts and
    // stops across has to come from the nodes.
    QVariantList bands;
    for (const auto& band : layout.bands)
        bands.append(QVariantMap{{QStringLiteral("a1"), band.sourceTop},
                                 {QStringLiteral("a2"), band.sourceBottom},
                                 {QStringLiteral("b1"), band.destinationTop},
                                 {QStringLiteral("b2"), band.destinationBottom},
                                 {QStringLiteral("color"), band.color}});
    return {{QStringLiteral("split"), layout.split},
            {QStringLiteral("source"), node(layout.source)},
            {QStringLiteral("destinations"), destinations},
            {QStringLiteral("bands"), bands}};
}

std::optional<double> PowerFlowPageModel::load() const {
    return powerFlowPage::systemLoad(inputs().powerSource == QLatin1String("AC"), inputs().batteryWatts,
                                     inputs().systemWatts);
}

QString PowerFlowPageModel::systemLoad() const {
    // Tests for presence, not size: a load of 0 shows "0.0 W", not the dash.
    const auto watts = load();
    return watts ? powerFlowPage::watts(*watts) : QStringLiteral("—");
}
QString PowerFlowPageModel::loadLevel() const {
    const auto watts = load();
    // On battery power load() has a figure in every case, so this fallback can name mains as the
    // reason.
    return watts ? powerFlowPage::loadCategory(*watts) : tr("Not reported on mains");
}
QString PowerFlowPageModel::loadColor() const {
    const auto watts = load();
    return watts ? powerFlowPage::loadColor(*watts) : QStringLiteral("secondary");
}

QString PowerFlowPageModel::sourceName() const {
    return inputs().powerSource == QLatin1String("AC") ? QStringLiteral("AC Adapter") : QStringLiteral("Battery");
}
QString PowerFlowPageModel::sourceColor() const {
    return inputs().powerSource == QLatin1String("AC") ? QStringLiteral("accent") : QStringLiteral("orange");
}
