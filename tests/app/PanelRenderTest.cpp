#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/frame/Theme.h"
#include "tests/app/QuickViewSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtQml/QQmlExtensionPlugin>

#include <memory>

Q_IMPORT_QML_PLUGIN(BrenmoralixPlugin)

namespace {

using testsupport::artifactsDir;
using testsupport::findItem;

QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

class PanelRenderTest : public ::testing::TestWithParam<ThemeMode> {
protected:
    static void SetUpTestSuite() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

    void SetUp() override {
        KXTheme::instance().setThemeMode(GetParam());
        MenuBarPanelModel::Inputs inputs;
        inputs.percentage = 72.6;
        inputs.isCharging = true;
        inputs.isAppleRecommendedModeEnabled = true;
        inputs.chargeLimit = 80;
        inputs.timeToLimit = 42;
        inputs.thermalState = QStringLiteral("Fair");
        inputs.powerSource = QStringLiteral("AC");
        inputs.acWatts = 61.4;
        inputs.degradationRatePerMonth = -0.4;
        model.setInputs(inputs);

        QQmlComponent component(&engine);
        component.loadUrl(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/MenuBarPanelWindow.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{QStringLiteral("panelModel"), QVariant::fromValue(&model)}})));
        ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    }

    QQuickItem* find(const char* name) {
        QQuickItem* item = findItem(window->contentItem(), QString::fromLatin1(name));
        EXPECT_NE(item, nullptr) << name;
        return item;
    }

    QQmlEngine engine;
    MenuBarPanelModel model;
    std::unique_ptr<QQuickWindow> window;
};

TEST_P(PanelRenderTest, LaysOutTheMainElementsAndSavesAnImage) {
    // Let the canvases paint before the picture is taken; bounded, no timing is asserted.
    for (int frame = 0; frame < 20; ++frame)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QImage image = window->grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString name = GetParam() == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
    EXPECT_TRUE(image.save(artifactsDir() + QStringLiteral("/menubar-panel-%1.png").arg(name)));
    EXPECT_EQ(window->width(), 400);

    const char* column[] = {"menuBarHeader", "batteryRing", "timeLabel", "metricGrid", "limitSliderRow"};
    qreal lastBottom = 0;
    for (const char* part : column) {
        QQuickItem* item = find(part);
        ASSERT_NE(item, nullptr);
        const QRectF rect = sceneRect(item);
        EXPECT_TRUE(item->isVisible()) << part;
        EXPECT_GT(rect.width(), 0) << part;
        EXPECT_GT(rect.height(), 0) << part;
        EXPECT_GE(rect.left(), 0) << part;
        EXPECT_LE(rect.right(), 400) << part;
        EXPECT_GE(rect.top(), lastBottom - 0.5) << part << " overlaps the part above";
        lastBottom = rect.bottom();
    }
    EXPECT_LE(lastBottom, window->height());

    QQuickItem* ring = find("batteryRing");
    EXPECT_EQ(ring->width(), 120);
    EXPECT_NEAR(sceneRect(ring).center().x(), 200, 1);
    EXPECT_EQ(find("ringPercent")->property("text").toString(), "72%");
    EXPECT_EQ(find("ringState")->property("text").toString(), "Charging");
    EXPECT_EQ(find("timeLabel")->property("text").toString(), "42m to limit");
    EXPECT_EQ(find("limitLabel")->property("text").toString(), "80%");
    EXPECT_TRUE(find("healthyBadge")->isVisible());

    // Four tiles, two per row, equal widths.
    QRectF tiles[4];
    for (int i = 0; i < 4; ++i) {
        const QByteArray tileName = "metricTile" + QByteArray::number(i);
        QQuickItem* tile = find(tileName.constData());
        ASSERT_NE(tile, nullptr);
        tiles[i] = sceneRect(tile);
    }
    EXPECT_NEAR(tiles[0].top(), tiles[1].top(), 0.5);
    EXPECT_NEAR(tiles[2].top(), tiles[3].top(), 0.5);
    EXPECT_GT(tiles[2].top(), tiles[0].bottom());
    EXPECT_LT(tiles[0].right(), tiles[1].left());
    EXPECT_NEAR(tiles[0].width(), tiles[1].width(), 1);

    QQuickItem* slider = find("limitSlider");
    EXPECT_EQ(slider->property("from").toDouble(), 50);
    EXPECT_EQ(slider->property("to").toDouble(), 100);
    EXPECT_EQ(slider->property("value").toDouble(), 80);
}

TEST_P(PanelRenderTest, FollowsTheModel) {
    MenuBarPanelModel::Inputs inputs = model.inputs();
    inputs.isCharging = false;
    inputs.isAppleRecommendedModeEnabled = false;
    inputs.timeToEmpty = 135;
    inputs.chargeLimit = 90;
    model.setInputs(inputs);
    EXPECT_EQ(find("timeLabel")->property("text").toString(), "2h 15m remaining");
    EXPECT_EQ(find("ringState")->property("text").toString(), "Idle");
    EXPECT_FALSE(find("healthyBadge")->isVisible());
    EXPECT_EQ(find("limitSlider")->property("value").toDouble(), 90);
}

INSTANTIATE_TEST_SUITE_P(Themes, PanelRenderTest, ::testing::Values(ThemeMode::light, ThemeMode::dark),
                         [](const auto& info) { return info.param == ThemeMode::dark ? "Dark" : "Light"; });

} // namespace
