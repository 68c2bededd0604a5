#include "Brenmoralix/frame/DashboardModel.h"
#include "Brenmoralix/frame/MenuBarPanelModel.h"
#include "Brenmoralix/frame/SettingsPageModel.h"
#include "Brenmoralix/pages/control/AutomationPageModel.h"
#include "Brenmoralix/pages/control/CalibrationPageModel.h"
#include "Brenmoralix/pages/control/SchedulePageModel.h"

#include "platform/prefs/MemoryPreferences.h"
#include "tests/support/DashboardWindow.h"
#include "tools/harness/ProcessFigures.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>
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

} // namespace
