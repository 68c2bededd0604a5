#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/frame/SettingsPageModel.h"
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"
#include "Brenmoralix/pages/insight/AccountPageModel.h"
#include "Brenmoralix/pages/insight/EcosystemPageModel.h"
#include "Brenmoralix/pages/insight/FleetGridModel.h"
#include "Brenmoralix/pages/insight/InsightPages.h"
#include "Brenmoralix/shell/AppScene.h"

#include "platform/calendar/MemoryEventStore.h"
#include "platform/prefs/MemoryPreferences.h"
#include "platform/sysinfo/ProfileSystemInfo.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/support/DashboardWindow.h"
#include "tests/support/SampleBatteryFacts.h"
#include "tests/support/UnboundPageModels.h"
#include "tools/harness/ProcessFigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

Q_IMPORT_QML_PLUGIN(BrenmoralixPlugin)

// The dashboard drawn offscreen: the time from choosing a page in the sidebar to the new page's first
// frame, and the process's resident memory with the panel alone and with the dashboard beside it.
namespace {

double residentMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

std::unique_ptr<QQuickWindow> create(QQmlEngine& engine, const QByteArray& qml, const QVariantMap& properties) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/dashboard-bench.qml")));
    std::unique_ptr<QQuickWindow> window(
        qobject_cast<QQuickWindow*>(component.createWithInitialProperties(properties)));
    if (window) {
        window->show();
        testsupport::nextFrame(*window);
    }
    return window;
}

// The panel and the dashboard as the application shows them at the start: the panel first, then the
// dashboard over the settings page's model. The resident memory once the panel alone is drawn is
// kept, so a benchmark can give the panel's share apart from the dashboard's.
class PanelAndDashboard {
public:
    explicit PanelAndDashboard(QQmlEngine& engine)
        : panel_(create(engine, "import QtQuick\nimport \"qrc:/Brenmoralix/frame\"\nMenuBarPanelWindow {}",
                        {{QStringLiteral("panelModel"), QVariant::fromValue(&panelModel_)}})),
          residentWithPanelMiB_(residentMiB()), dashboard_(preferences_, {}),
          shown_(engine, dashboard_, {{{QStringLiteral("Settings"), QVariant::fromValue(&settings_)}}}, {1100, 720}) {}

    bool isReady() const { return panel_ && shown_.isReady(); }
    double residentWithPanelMiB() const { return residentWithPanelMiB_; }
    DashboardModel& dashboard() { return dashboard_; }
    testsupport::DashboardWindow& shown() { return shown_; }

private:
    MenuBarPanelModel panelModel_;
    std::unique_ptr<QQuickWindow> panel_;
    double residentWithPanelMiB_;
    platform::MemoryPreferences preferences_;
    DashboardModel dashboard_;
    SettingsPageModel settings_;
    testsupport::DashboardWindow shown_;
};

// The switches' times, reported as min / median / max beside the mean: one slow switch on a loaded
// machine moves the mean, not the median.
class SwitchTimes {
public:
    void add(double seconds) { milliseconds_.push_back(seconds * 1000); }
    void report(benchmark::State& state, const std::string& prefix) {
        if (milliseconds_.empty())
            return;
        std::sort(milliseconds_.begin(), milliseconds_.end());
        state.counters[prefix + "min_ms"] = milliseconds_.front();
        state.counters[prefix + "median_ms"] = milliseconds_[milliseconds_.size() / 2];
        state.counters[prefix + "max_ms"] = milliseconds_.back();
    }

private:
    std::vector<double> milliseconds_;
};

// Processor time of the calling thread, in seconds: what a switch costs when the machine's load
// stretches its wall time. The software renderer draws on this thread.
double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Switch {
    double seconds = 0;
    double cpuSeconds = 0;
};

// Chooses the page and waits for its first frame; what that took, or none (the benchmark marked
// failed) when no frame came.
std::optional<Switch> switchTo(benchmark::State& state, DashboardModel& dashboard, testsupport::DashboardWindow& window,
                               const QString& tag) {
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = threadCpuSeconds();
    dashboard.select(tag);
    if (!window.nextFrame()) {
        state.SkipWithError("no frame");
        return std::nullopt;
    }
    return Switch{std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                  threadCpuSeconds() - cpuStarted};
}

void BM_DashboardPageSwitchToFirstFrame(benchmark::State& state) {
    QQmlEngine engine;
    const double before = residentMiB();
    PanelAndDashboard views(engine);
    if (!views.isReady()) {
        state.SkipWithError("the views did not load");
        return;
    }
    DashboardModel& dashboard = views.dashboard();
    testsupport::DashboardWindow& shown = views.shown();
    const auto& entries = dashboard::sidebarEntries();
    std::size_t next = 1; // the dashboard opens on the first entry
    SwitchTimes times;
    SwitchTimes cpuTimes;
    for (auto _ : state) {
        const std::optional<Switch> switched = switchTo(state, dashboard, shown, entries[next].tag);
        if (!switched)
            break;
        state.SetIterationTime(switched->seconds);
        times.add(switched->seconds);
        cpuTimes.add(switched->cpuSeconds);
        next = (next + 1) % entries.size();
    }
    times.report(state, "");
    cpuTimes.report(state, "cpu_");
    state.counters["rss_before_views_MiB"] = before;
    state.counters["rss_panel_MiB"] = views.residentWithPanelMiB();
    state.counters["rss_panel_and_dashboard_MiB"] = residentMiB();
}
BENCHMARK(BM_DashboardPageSwitchToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// The panel and the dashboard open on its settings page, as the application shows them, beside the
// smallest Qt Quick program drawn the same way (the floor), started afresh for each reading in the
// same run. Both read once each has drawn and settled a moment.
void BM_DashboardMemoryBesideMinimalWindow(benchmark::State& state) {
    QQmlEngine engine;
    PanelAndDashboard views(engine);
    if (!views.isReady()) {
        state.SkipWithError("the views did not load");
        return;
    }
    testsupport::DashboardWindow& shown = views.shown();
    views.dashboard().select(QStringLiteral("Settings"));
    shown.nextFrame();
    std::vector<double> dashboardPrivate;
    std::vector<double> minimalPrivate;
    std::vector<double> dashboardResident;
    std::vector<double> minimalResident;
    for (auto _ : state) {
        QProcess minimal;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        minimal.setProcessEnvironment(env);
        minimal.start(QStringLiteral(BRX_MINIMAL_QUICK_PROGRAM), {});
        bool drawn = false;
        while (!drawn && minimal.waitForReadyRead(30000))
            drawn = minimal.readAll().contains("first-frame-ms");
        if (!drawn) {
            state.SkipWithError("the minimal window did not draw");
            return;
        }
        QThread::msleep(500); // both settle: the frame's buffers handed back, the event loops idle
        shown.nextFrame();
        const harness::MemoryKiB floor = harness::memoryOf(minimal.processId());
        const harness::MemoryKiB own = harness::memoryOf(QCoreApplication::applicationPid());
        minimal.terminate();
        minimal.waitForFinished(10000);
        dashboardPrivate.push_back(double(own.anonymous) / 1024);
        minimalPrivate.push_back(double(floor.anonymous) / 1024);
        dashboardResident.push_back(double(own.resident) / 1024);
        minimalResident.push_back(double(floor.resident) / 1024);
    }
    const auto report = [&state](std::vector<double> values, const std::string& prefix) {
        std::sort(values.begin(), values.end());
        state.counters[prefix + "min"] = values.front();
        state.counters[prefix + "median"] = values[values.size() / 2];
        state.counters[prefix + "max"] = values.back();
    };
    report(dashboardPrivate, "private_MiB_");
    report(minimalPrivate, "floor_private_MiB_");
    report(dashboardResident, "rss_MiB_");
    report(minimalResident, "floor_rss_MiB_");
}
BENCHMARK(BM_DashboardMemoryBesideMinimalWindow)->Iterations(5)->Unit(benchmark::kMillisecond);

// Each charge-control page: from the overview (not yet a page of this version) to the page's first
// frame, beside the switch back to that placeholder; and the resident memory with the dashboard alone
// beside the memory once every page was shown (the pages visited are kept, as in the application).
// The page's first visit in the process, which builds it and loads the types, images and glyphs, is
// timed on its own; the later visits show the page kept from it. The memory figures are the first
// run's: the later runs share the process.
void BM_ControlPageFirstFrame(benchmark::State& state) {
    static const char* const kTags[] = {"Automation", "Calibration", "Scheduler"};
    const QString tag = QString::fromLatin1(kTags[state.range(0)]);
    state.SetLabel(tag.toStdString());
    QQmlEngine engine;
    platform::MemoryPreferences preferences;
    DashboardModel dashboard(preferences, {});
    SettingsPageModel settings;
    AutomationPageModel automation;
    CalibrationPageModel calibration;
    SchedulePageModel schedule;
    AutomationInputs automationInputs;
    automationInputs.appleSilicon = true;
    automationInputs.percentage = 80;
    automation.setInputs(automationInputs);
    testsupport::DashboardWindow shown(engine, dashboard,
                                       {{{QStringLiteral("Settings"), QVariant::fromValue(&settings)},
                                         {QStringLiteral("Automation"), QVariant::fromValue(&automation)},
                                         {QStringLiteral("Calibration"), QVariant::fromValue(&calibration)},
                                         {QStringLiteral("Scheduler"), QVariant::fromValue(&schedule)}}},
                                       {1100, 720});
    if (!shown.isReady()) {
        state.SkipWithError("the views did not load");
        return;
    }
    const double dashboardAlone = residentMiB();
    const std::optional<Switch> firstVisit = switchTo(state, dashboard, shown, tag);
    if (!firstVisit)
        return;
    // The floor: the switch back to the placeholder, the dashboard's own cost of a switch and a frame.
    SwitchTimes floor;
    SwitchTimes times;
    SwitchTimes cpuTimes;
    for (auto _ : state) {
        const std::optional<Switch> toPlaceholder = switchTo(state, dashboard, shown, QStringLiteral("Overview"));
        const std::optional<Switch> toPage = toPlaceholder ? switchTo(state, dashboard, shown, tag) : std::nullopt;
        if (!toPage)
            break;
        state.SetIterationTime(toPage->seconds);
        floor.add(toPlaceholder->seconds);
        times.add(toPage->seconds);
        cpuTimes.add(toPage->cpuSeconds);
    }
    times.report(state, "");
    cpuTimes.report(state, "cpu_");
    floor.report(state, "floor_");
    state.counters["first_visit_ms"] = firstVisit->seconds * 1000;
    state.counters["first_visit_cpu_ms"] = firstVisit->cpuSeconds * 1000;
    for (const char* other : kTags) {
        dashboard.select(QString::fromLatin1(other));
        shown.nextFrame();
    }
    dashboard.select(QStringLiteral("Settings"));
    shown.nextFrame();
    state.counters["rss_dashboard_alone_MiB"] = dashboardAlone;
    state.counters["rss_every_page_visited_MiB"] = residentMiB();
}
BENCHMARK(BM_ControlPageFirstFrame)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Frames the window draws within `milliseconds`, an event loop running meanwhile as in the
// application.
int framesWithin(QQuickWindow& window, int milliseconds) {
    int frames = 0;
    QEventLoop loop;
    const auto counted = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&frames] { ++frames; });
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(counted);
    return frames;
}

// Lets a page come in: until a whole second passes without a frame, at most ten seconds.
void untilStill(QQuickWindow& window) {
    for (int second = 0; second < 10 && framesWithin(window, 1000) > 0; ++second) {
    }
}

void reportFigures(benchmark::State& state, std::vector<double> values, const std::string& prefix) {
    if (values.empty())
        return;
    std::sort(values.begin(), values.end());
    state.counters[prefix + "min"] = values.front();
    state.counters[prefix + "median"] = values[values.size() / 2];
    state.counters[prefix + "max"] = values.back();
}

// The whole dashboard over fake service and battery readings (held at the limit on mains: nothing
// charges), every page with its view model.
class WholeDashboard {
public:
    // With `history`, the service's answer to the model's history request: the pages draw it. With
    // `openWindow` false the window is left to the caller (see pages()).
    WholeDashboard(QQmlEngine& engine, std::vector<SharedBatteryState> fleet = {},
                   std::vector<KXHistorySnapshot> history = {}, bool openWindow = true)
        : model_(ownClient(client_), std::make_unique<modeltest::FakeBatteryReader>(),
                 BatteryModelCollaborators{&platform::Scheduler::shared(), modelPreferences_,
                                           std::make_shared<modeltest::RecordingReminders>(),
                                           std::make_shared<modeltest::RecordingNotices>(),
                                           std::make_shared<modeltest::RecordingFleet>(),
                                           std::make_shared<platform::calendar::MemoryEventStore>()}),
          insight_(model_, *modelPreferences_,
                   InsightPages::Platform{
                       [] { return std::optional<HardwareBatteryInfo>(testsupport::sampleBatteryFacts()); },
                       [](const QString&, const QString&) { return std::optional<QString>(); }, [] { return false; }},
                   platform::Scheduler::shared()),
          dashboard_(dashboardPreferences_, {}) {
        auto& historyCalls = client_->calls<daemon_method::getAnalyticsHistory>();
        historyDelivered_ = history.empty() || !historyCalls.empty();
        for (auto& call : historyCalls)
            call.reply(history);
        historyCalls.clear();
        BatteryLiveState& live = *model_.live();
        live.setPercentage(80);
        live.setChargingState(ChargingState::idle);
        live.setPowerSource(QStringLiteral("AC"));
        AutomationInputs automationInputs;
        automationInputs.appleSilicon = true;
        automationInputs.percentage = 80;
        pageModels_.automation.setInputs(automationInputs);
        EcosystemInputs signedIn;
        signedIn.isSignedIn = true;
        pageModels_.ecosystem.setInputs(signedIn);
        FleetGridInputs grid;
        grid.thisDeviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000000");
        grid.thisMacName = QStringLiteral("This Mac");
        grid.percentage = 80;
        grid.fleet = std::move(fleet);
        pageModels_.grid.setInputs(grid);
        if (openWindow)
            shown_ = std::make_unique<testsupport::DashboardWindow>(engine, dashboard_, pages(), QSize(1100, 720));
    }

    bool isReady() const { return shown_ && shown_->isReady(); }
    // False when a history was given and the pages never asked for one.
    bool historyDelivered() const { return historyDelivered_; }
    DashboardModel& dashboard() { return dashboard_; }
    testsupport::DashboardWindow& shown() { return *shown_; }
    testsupport::DashboardPages pages() { return {pageModels_.byTag(), &insight_}; }

private:
    static std::unique_ptr<modeltest::FakeDaemonClient> ownClient(modeltest::FakeDaemonClient*& client) {
        auto owned = std::make_unique<modeltest::FakeDaemonClient>();
        client = owned.get();
        return owned;
    }

    std::shared_ptr<platform::MemoryPreferences> modelPreferences_ = std::make_shared<platform::MemoryPreferences>();
    platform::MemoryPreferences dashboardPreferences_;
    modeltest::FakeDaemonClient* client_ = nullptr;
    BatteryModel model_;
    InsightPages insight_;
    testsupport::UnboundPageModels pageModels_;
    DashboardModel dashboard_;
    std::unique_ptr<testsupport::DashboardWindow> shown_;
    bool historyDelivered_ = true;
};

// The floor of the window figures: a window of the dashboard's size showing a still text.
const char kStillWindowQml[] = "import QtQuick\nWindow { width: 1100; height: 720; Text { anchors.centerIn: parent;"
                               " text: \"A still page\" } }";

// The page `tag` visited from the placeholder of a page not yet built, once per iteration, each
// visit to its first frame beside the switch to the placeholder (the dashboard's own cost of a switch
// and a frame), the page left to come to rest between visits. The first visit in the process, which
// loads what later visits find ready, is given on its own ("first_visit_ms"); min/median/max are the
// later visits', the page visited before.
void visitFromPlaceholder(benchmark::State& state, WholeDashboard& whole, const QString& tag) {
    SwitchTimes laterVisits;
    SwitchTimes floor;
    std::optional<double> firstVisit;
    for (auto _ : state) {
        const std::optional<Switch> toFloor =
            switchTo(state, whole.dashboard(), whole.shown(), QStringLiteral("Missing"));
        const std::optional<Switch> toPage =
            toFloor ? switchTo(state, whole.dashboard(), whole.shown(), tag) : std::nullopt;
        if (!toPage)
            break;
        if (firstVisit)
            laterVisits.add(toPage->seconds);
        else
            firstVisit = toPage->seconds * 1000;
        state.SetIterationTime(toPage->seconds);
        floor.add(toFloor->seconds);
        untilStill(whole.shown().window());
    }
    laterVisits.report(state, "");
    floor.report(state, "floor_");
    if (firstVisit)
        state.counters["first_visit_ms"] = *firstVisit;
}

// Frames drawn each second with the dashboard open on one page and nothing changing, once the page
// has come in, over five windows of two seconds; beside the floor, a window of the same size showing
// a still text, counted the same way in the same run.
void BM_DashboardFramesAtRest(benchmark::State& state) {
    const SidebarEntry& entry = dashboard::sidebarEntries().at(std::size_t(state.range(0)));
    state.SetLabel(entry.tag.toStdString());
    QQmlEngine engine;
    WholeDashboard whole(engine);
    QQmlComponent still(&engine);
    still.setData(kStillWindowQml, QUrl(QStringLiteral("qrc:/still-bench.qml")));
    std::unique_ptr<QQuickWindow> floor(qobject_cast<QQuickWindow*>(still.create()));
    if (!whole.isReady() || !floor) {
        state.SkipWithError("the views did not load");
        return;
    }
    floor->show();
    testsupport::nextFrame(*floor);
    QQuickWindow& window = whole.shown().window();
    whole.dashboard().select(entry.tag);
    untilStill(window);
    std::vector<double> perSecond;
    std::vector<double> floorPerSecond;
    for (auto _ : state) {
        perSecond.push_back(framesWithin(window, 2000) / 2.0);
        floorPerSecond.push_back(framesWithin(*floor, 2000) / 2.0);
    }
    reportFigures(state, perSecond, "frames_per_s_");
    reportFigures(state, floorPerSecond, "floor_frames_per_s_");
}
BENCHMARK(BM_DashboardFramesAtRest)->DenseRange(0, 9)->Iterations(5)->Unit(benchmark::kMillisecond);

// The ecosystem page with this Mac and `range(0)` other Macs, from its choice in the sidebar to its
// first frame, beside the floor: the switch to the placeholder of a page not yet built, the
// dashboard's own cost of a switch and a frame.
void BM_FleetGridFirstFrame(benchmark::State& state) {
    std::vector<SharedBatteryState> fleet;
    for (int n = 1; n <= state.range(0); ++n) {
        SharedBatteryState mac;
        mac.deviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
        mac.deviceName = QStringLiteral("Mac %1").arg(n);
        mac.percentage = 20 + n % 80;
        mac.isCharging = n % 3 == 0;
        mac.platform = QStringLiteral("macOS");
        if (n % 4 == 0)
            mac.fleetGroup = QStringLiteral("Studio");
        fleet.push_back(mac);
    }
    QQmlEngine engine;
    WholeDashboard whole(engine, fleet);
    if (!whole.isReady()) {
        state.SkipWithError("the views did not load");
        return;
    }
    visitFromPlaceholder(state, whole, QStringLiteral("Ecosystem"));
}
BENCHMARK(BM_FleetGridFirstFrame)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A full history as the service keeps it (its newest 1000 samples, one each 300 s or sooner when
// the charge moves 5 points or charging starts or stops), laid down from a working week: on the
// adapter at the limit overnight, unplugged from nine and run down to about 35 %, charged back
// from lunch; health wearing slowly, the temperature following the charging.
std::vector<KXHistorySnapshot> recordedHistory() {
    std::vector<KXHistorySnapshot> history;
    const platform::WallTime start = platform::WallTime(std::chrono::seconds(1800000000));
    double charge = 80;
    for (int step = 0; history.size() < 1000; ++step) {
        const int minuteOfDay = (step * 5) % (24 * 60);
        const bool unplugged = minuteOfDay >= 9 * 60 && minuteOfDay < 13 * 60;
        const bool charging = !unplugged && charge < 80;
        charge = unplugged ? std::max(35.0, charge - 0.9) : std::min(80.0, charge + (charging ? 2.5 : 0));
        KXHistorySnapshot sample;
        sample.timestamp = start + std::chrono::minutes(5 * step);
        sample.percentage = charge;
        sample.health = 96.0 - 0.0008 * step;
        sample.isCharging = charging;
        sample.temperature = charging ? 34.5 : (unplugged ? 31 : 29.5);
        history.push_back(sample);
    }
    return history;
}

// Each page, with its view model fed as above, from its choice in the sidebar to its first frame,
// ten times, beside the floor: the switch to the placeholder of a page not yet built in the same
// dashboard, the frame's own cost. The placeholder comes between two visits, so every switch leaves
// a page; the page's first visit in the process is also given on its own.
void BM_PageSwitchOnRecordedHistory(benchmark::State& state) {
    const SidebarEntry& entry = dashboard::sidebarEntries().at(std::size_t(state.range(0)));
    state.SetLabel(entry.tag.toStdString());
    QQmlEngine engine;
    WholeDashboard whole(engine, {}, recordedHistory());
    if (!whole.isReady() || !whole.historyDelivered()) {
        state.SkipWithError("the views did not load, or the history was never asked for");
        return;
    }
    visitFromPlaceholder(state, whole, entry.tag);
}
BENCHMARK(BM_PageSwitchOnRecordedHistory)
    ->DenseRange(0, 9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The floor of the click figures: a window of the dashboard's size whose click changes one text.
const char kClickFloorQml[] = "import QtQuick\nWindow { id: w; width: 1100; height: 720; property int clicks: 0;"
                              " Text { anchors.centerIn: parent; text: \"Clicked \" + w.clicks + \" times\" }"
                              " MouseArea { anchors.fill: parent; onClicked: w.clicks++ } }";

// A left click at the middle of `item` of `window`, delivered as the platform delivers one, to the
// window's next frame; none (the benchmark marked failed) when there is no item or no frame came.
std::optional<Switch> clickToFrame(benchmark::State& state, QQuickWindow& window, const QQuickItem* item) {
    if (!item) {
        state.SkipWithError("nothing to click");
        return std::nullopt;
    }
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPointF global = window.mapToGlobal(at);
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = threadCpuSeconds();
    QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, {});
    QGuiApplication::sendEvent(&window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, {});
    QGuiApplication::sendEvent(&window, &release);
    if (!testsupport::nextFrame(window)) {
        state.SkipWithError("no frame");
        return std::nullopt;
    }
    return Switch{std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                  threadCpuSeconds() - cpuStarted};
}

// Each page, with its view model fed as above, from a click on its sidebar entry to the window's first
// frame after it, as a user opens it: its first visit in the process ("first_visit_ms", the page
// built; the overview's is the dashboard's open), then its returns from another page that was
// visited before (the page kept). Beside
// them in the same run the floor: a click that changes one text of a window of the same size, to that
// window's next frame. Each page is left to come to rest before the next click.
void BM_PageClickToFirstFrame(benchmark::State& state) {
    const SidebarEntry& entry = dashboard::sidebarEntries().at(std::size_t(state.range(0)));
    state.SetLabel(entry.tag.toStdString());
    const QString away =
        entry.tag == QLatin1String("Settings") ? QStringLiteral("Overview") : QStringLiteral("Settings");
    QQmlEngine engine;
    WholeDashboard whole(engine, {}, recordedHistory());
    const std::unique_ptr<QQuickWindow> floorWindow = create(engine, kClickFloorQml, {});
    if (!whole.isReady() || !floorWindow || !whole.historyDelivered()) {
        state.SkipWithError("the views did not load, or the history was never asked for");
        return;
    }
    testsupport::DashboardWindow& shown = whole.shown();
    QQuickWindow& window = shown.window();
    // The dashboard opens on the overview, which is built then: that page has returns alone.
    const bool builtAtOpen = whole.dashboard().property("selectedTab").toString() == entry.tag;
    whole.dashboard().select(away);
    shown.nextFrame();
    untilStill(window);
    const QQuickItem* pageItem = shown.find(QStringLiteral("sidebarItem-") + entry.tag);
    const QQuickItem* awayItem = shown.find(QStringLiteral("sidebarItem-") + away);
    SwitchTimes returns;
    SwitchTimes cpuReturns;
    SwitchTimes floor;
    std::optional<Switch> firstVisit;
    for (auto _ : state) {
        const std::optional<Switch> toPage = clickToFrame(state, window, pageItem);
        if (!toPage)
            break;
        state.SetIterationTime(toPage->seconds);
        if (firstVisit || builtAtOpen) {
            returns.add(toPage->seconds);
            cpuReturns.add(toPage->cpuSeconds);
        } else {
            firstVisit = toPage;
        }
        untilStill(window);
        const std::optional<Switch> toFloor = clickToFrame(state, *floorWindow, floorWindow->contentItem());
        if (!toFloor || !clickToFrame(state, window, awayItem))
            break;
        floor.add(toFloor->seconds);
        untilStill(window);
    }
    returns.report(state, "return_");
    cpuReturns.report(state, "return_cpu_");
    floor.report(state, "floor_");
    if (firstVisit) {
        state.counters["first_visit_ms"] = firstVisit->seconds * 1000;
        state.counters["first_visit_cpu_ms"] = firstVisit->cpuSeconds * 1000;
    }
}
BENCHMARK(BM_PageClickToFirstFrame)->DenseRange(0, 9)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

// The dashboard opened from the panel as the application opens it on the panel's request: its
// window file loaded over every page's model (the history above fed) to the first frame, then
// closed and deleted from the event loop, ten times; the first open in the process (types, images
// and glyphs loaded) also on its own. Beside it the floor: a window of the same size showing a still
// text, built and drawn the same way in the same run.
void BM_DashboardOpenFromPanel(benchmark::State& state) {
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    MenuBarPanelModel panelModel;
    const std::unique_ptr<QQuickWindow> panel =
        create(engine, "import QtQuick\nimport \"qrc:/Brenmoralix/frame\"\nMenuBarPanelWindow {}",
               {{QStringLiteral("panelModel"), QVariant::fromValue(&panelModel)}});
    WholeDashboard whole(engine, {}, recordedHistory(), false);
    // The launch sheets were seen and put away long ago: none stands over the pages.
    platform::MemoryPreferences scenePreferences;
    scenePreferences.setBool(QString(AppScene::kHasSeenBannerKey), true);
    scenePreferences.setBool(QString(AppScene::kShowTipAtLaunchKey), false);
    const platform::ProfileSystemInfo systemInfo{platform::MachineProfile{}};
    InstallationStatus installation;
    AppScene scene(scenePreferences, systemInfo, installation);
    if (!panel || !whole.historyDelivered()) {
        state.SkipWithError("the panel did not load, or the history was never asked for");
        return;
    }
    const testsupport::DashboardPages pages = whole.pages();
    engine.setInitialProperties({{QStringLiteral("scene"), QVariant::fromValue(&scene)},
                                 {QStringLiteral("dashboardModel"), QVariant::fromValue(&whole.dashboard())},
                                 {QStringLiteral("pageModels"), pages.byTag},
                                 {QStringLiteral("insightPages"), QVariant::fromValue(pages.insight)}});
    SwitchTimes opens;
    SwitchTimes floor;
    std::optional<double> firstOpen;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        const qsizetype built = engine.rootObjects().size();
        engine.load(QUrl(QStringLiteral("qrc:/Brenmoralix/frame/DashboardWindow.qml")));
        QQuickWindow* window = engine.rootObjects().size() > built
                                   ? qobject_cast<QQuickWindow*>(engine.rootObjects().constLast())
                                   : nullptr;
        if (!window) {
            state.SkipWithError("the dashboard's window did not load");
            return;
        }
        window->show();
        if (!testsupport::nextFrame(*window)) {
            state.SkipWithError("no frame");
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!firstOpen)
            firstOpen = seconds * 1000;
        state.SetIterationTime(seconds);
        opens.add(seconds);
        window->close();
        window->deleteLater();
        framesWithin(*panel, 200); // the closed window goes, with what it let go of
        started = std::chrono::steady_clock::now();
        const std::unique_ptr<QQuickWindow> still = create(engine, kStillWindowQml, {});
        floor.add(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    opens.report(state, "");
    floor.report(state, "floor_");
    if (firstOpen)
        state.counters["first_open_ms"] = *firstOpen;
}
BENCHMARK(BM_DashboardOpenFromPanel)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
