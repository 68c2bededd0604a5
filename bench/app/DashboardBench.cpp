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

#include "platform/calendar/MemoryEventStore.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/model/ModelFakes.h"
#include "tests/support/DashboardWindow.h"
#include "tests/support/UnboundPageModels.h"
#include "tools/harness/ProcessFigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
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
// frame, the page built afresh as the sidebar builds it, beside the switch back to that placeholder;
// and the resident memory with the dashboard alone beside the memory once every page was shown (the
// pages left are deleted as in the application, so the page rebuilt on each visit does not pile up).
// The page's first visit in the process is timed on its own: it loads the types, images and glyphs
// its later visits find ready. The memory figures are the first run's: the later runs share the
// process.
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
    WholeDashboard(QQmlEngine& engine, std::vector<SharedBatteryState> fleet = {})
        : model_(std::make_unique<modeltest::FakeDaemonClient>(), std::make_unique<modeltest::FakeBatteryReader>(),
                 BatteryModelCollaborators{&platform::Scheduler::shared(), modelPreferences_,
                                           std::make_shared<modeltest::RecordingReminders>(),
                                           std::make_shared<modeltest::RecordingNotices>(),
                                           std::make_shared<modeltest::RecordingFleet>(),
                                           std::make_shared<platform::calendar::MemoryEventStore>()}),
          insight_(model_, *modelPreferences_,
                   InsightPages::Platform{[] { return std::optional<HardwareBatteryInfo>(batteryInfo()); },
                                          [](const QString&, const QString&) { return std::optional<QString>(); },
                                          [] { return false; }},
                   platform::Scheduler::shared()),
          dashboard_(dashboardPreferences_, {}),
          shown_(engine, dashboard_, {pageModels_.byTag(), &insight_}, {1100, 720}) {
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
    }

    bool isReady() const { return shown_.isReady(); }
    DashboardModel& dashboard() { return dashboard_; }
    testsupport::DashboardWindow& shown() { return shown_; }

private:
    static HardwareBatteryInfo batteryInfo() {
        HardwareBatteryInfo info;
        info.cycleCount = 412;
        info.designCapacity = 4563;
        info.maxCapacity = 4382;
        info.healthPercent = 96.03;
        return info;
    }

    std::shared_ptr<platform::MemoryPreferences> modelPreferences_ = std::make_shared<platform::MemoryPreferences>();
    platform::MemoryPreferences dashboardPreferences_;
    BatteryModel model_;
    InsightPages insight_;
    testsupport::UnboundPageModels pageModels_;
    DashboardModel dashboard_;
    testsupport::DashboardWindow shown_;
};

// Frames drawn each second with the dashboard open on one page and nothing changing, once the page
// has come in, over five windows of two seconds; beside the floor, a window of the same size showing
// a still text, counted the same way in the same run.
void BM_DashboardFramesAtRest(benchmark::State& state) {
    const SidebarEntry& entry = dashboard::sidebarEntries().at(std::size_t(state.range(0)));
    state.SetLabel(entry.tag.toStdString());
    QQmlEngine engine;
    WholeDashboard whole(engine);
    QQmlComponent still(&engine);
    still.setData("import QtQuick\nWindow { width: 1100; height: 720; Text { anchors.centerIn: parent;"
                  " text: \"A still page\" } }",
                  QUrl(QStringLiteral("qrc:/still-bench.qml")));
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
    SwitchTimes times;
    SwitchTimes floor;
    for (auto _ : state) {
        const std::optional<Switch> toFloor =
            switchTo(state, whole.dashboard(), whole.shown(), QStringLiteral("Missing"));
        const std::optional<Switch> toPage =
            toFloor ? switchTo(state, whole.dashboard(), whole.shown(), QStringLiteral("Ecosystem")) : std::nullopt;
        if (!toPage)
            break;
        state.SetIterationTime(toPage->seconds);
        times.add(toPage->seconds);
        floor.add(toFloor->seconds);
        untilStill(whole.shown().window());
    }
    times.report(state, "");
    floor.report(state, "floor_");
}
BENCHMARK(BM_FleetGridFirstFrame)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
