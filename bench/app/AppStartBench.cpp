// The application's cold start beside the smallest Qt Quick program (MinimalQuick), both started
// the way a user starts them, with --exit-after-first-frame, under a temporary root where the
// service is not registered and no simulated Mac runs. Two displays, in one run:
//
// - offscreen (QT_QPA_PLATFORM=offscreen, drawn by the software renderer, as a machine without a
//   display runs it);
// - an X server of the bench's own with a session bus (Xvfb), the minimal window drawn with the
//   software renderer as the application draws there (--software).
//
// Every round starts the four programs one after the other, the application and the minimal
// window alternating which goes first, so that all meet the same load. For each start:
//
// - first frame: from the process's start to its "first-frame-ms" line, as seen from outside (the
//   program's loading and linking included);
// - own first frame: the figure the program prints, timed from its main();
// - start to exit: from the process's start to its exit after that frame (the program's teardown,
//   and whatever it finishes before it can quit).
//
// Each as min / median / max, with the ratio of the medians, and the machine's load before and
// after. A ratio mixes what the application adds with what every Qt Quick program pays on that
// display (an X connection costs the minimal window as much as the application), so beside it:
//
// - the application's extra over the minimal window, paired by round (the application's figure
//   less the minimal window's in the same round), on each display;
// - the offscreen-only extra: the offscreen extra less the Xvfb extra of the same round, what the
//   application does offscreen that it does not do on a display (zero if the start costs the same).
//
// Then the resident memory of the application with its panel open once it has settled,
// beside the minimal window's.
//
// Usage: bench_app_start [STARTS (20)]
#include "tools/harness/DesktopSession.h"
#include "tools/harness/ProcessFigures.h"
#include "tools/harness/SessionBus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

struct Start {
    double firstFrame = -1;    // ms, seen from outside
    double ownFirstFrame = -1; // ms, as the program timed it
    double exited = -1;        // ms
};

// One cold start of `program` with `arguments` and --exit-after-first-frame; a start whose figures are
// -1 did not show its frame or did not quit.
Start coldStart(const QString& program, QStringList arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(QProcess::nullDevice());
    Start start;
    QElapsedTimer clock;
    clock.start();
    arguments << QStringLiteral("--exit-after-first-frame");
    process.start(program, arguments);
    while (start.firstFrame < 0 && (process.canReadLine() || process.waitForReadyRead(30000))) {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith("first-frame-ms ")) {
                start.firstFrame = double(clock.nsecsElapsed()) / 1e6;
                start.ownFirstFrame = line.mid(15).toDouble();
            }
        }
    }
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        start.exited = double(clock.nsecsElapsed()) / 1e6;
    harness::stopProcess(process);
    return start;
}

struct Spread {
    double min = -1;
    double median = -1;
    double max = -1;
};

// Of every value, negative ones included.
Spread spreadOfAll(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// Of the starts that succeeded (a failed one is -1).
Spread spreadOf(std::vector<double> values) {
    std::erase_if(values, [](double value) { return value < 0; });
    return spreadOfAll(std::move(values));
}

// Round by round: nullopt where the start failed (-1).
std::vector<std::optional<double>> succeeded(const std::vector<double>& values) {
    std::vector<std::optional<double>> rounds;
    for (const double value : values)
        rounds.push_back(value < 0 ? std::nullopt : std::optional<double>(value));
    return rounds;
}

// Round by round, `from` less `less`; nullopt where either has none.
std::vector<std::optional<double>> pairedDifferences(const std::vector<std::optional<double>>& from,
                                                     const std::vector<std::optional<double>>& less) {
    std::vector<std::optional<double>> differences;
    for (std::size_t round = 0; round < std::min(from.size(), less.size()); ++round)
        differences.push_back(from[round] && less[round] ? std::optional<double>(*from[round] - *less[round])
                                                         : std::nullopt);
    return differences;
}

Spread spreadOf(const std::vector<std::optional<double>>& values) {
    std::vector<double> present;
    for (const std::optional<double>& value : values) {
        if (value)
            present.push_back(*value);
    }
    return spreadOfAll(std::move(present));
}

// The starts of one program on one display.
class Starts {
public:
    void add(const Start& start) {
        firstFrames_.push_back(start.firstFrame);
        ownFirstFrames_.push_back(start.ownFirstFrame);
        exits_.push_back(start.exited);
        failed_ += start.exited < 0 ? 1 : 0;
    }
    Spread firstFrame() const { return spreadOf(firstFrames_); }
    Spread ownFirstFrame() const { return spreadOf(ownFirstFrames_); }
    Spread exit() const { return spreadOf(exits_); }
    // Round by round, -1 where a start failed.
    const std::vector<double>& firstFrames() const { return firstFrames_; }
    const std::vector<double>& exits() const { return exits_; }
    int failed() const { return failed_; }

private:
    std::vector<double> firstFrames_;
    std::vector<double> ownFirstFrames_;
    std::vector<double> exits_;
    int failed_ = 0;
};

void printRow(const char* figure, const Spread& application, const Spread& minimal) {
    std::printf("  %-16s %7.1f / %7.1f / %7.1f   %7.1f / %7.1f / %7.1f   x%.2f\n", figure, application.min,
                application.median, application.max, minimal.min, minimal.median, minimal.max,
                application.median / minimal.median);
}

void printSpread(const char* figure, const Spread& spread) {
    std::printf("    %-14s %7.1f / %7.1f / %7.1f\n", figure, spread.min, spread.median, spread.max);
}

void printDisplay(const char* display, const Starts& application, const Starts& minimal) {
    std::printf("%s, ms min / median / max     application                minimal window     ratio of medians\n",
                display);
    printRow("first frame", application.firstFrame(), minimal.firstFrame());
    printRow("own first frame", application.ownFirstFrame(), minimal.ownFirstFrame());
    printRow("start to exit", application.exit(), minimal.exit());
    if (application.failed() + minimal.failed() > 0)
        std::printf("  failed starts: application %d, minimal window %d\n", application.failed(), minimal.failed());
    std::printf("  application's extra over the minimal window, paired by round, ms min / median / max\n");
    printSpread("first frame",
                spreadOf(pairedDifferences(succeeded(application.firstFrames()), succeeded(minimal.firstFrames()))));
    printSpread("start to exit",
                spreadOf(pairedDifferences(succeeded(application.exits()), succeeded(minimal.exits()))));
}

// What the application adds offscreen beyond what it adds on a display, round by round.
void printOffscreenOnly(const Starts& offscreenApplication, const Starts& offscreenMinimal,
                        const Starts& desktopApplication, const Starts& desktopMinimal) {
    std::printf("offscreen-only extra (offscreen extra less Xvfb extra, paired by round), ms min / median / max\n");
    for (const auto& [figure, pick] :
         {std::pair{"first frame", &Starts::firstFrames}, std::pair{"start to exit", &Starts::exits}}) {
        const auto extra = [pick](const Starts& application, const Starts& minimal) {
            return pairedDifferences(succeeded((application.*pick)()), succeeded((minimal.*pick)()));
        };
        printSpread(figure, spreadOf(pairedDifferences(extra(offscreenApplication, offscreenMinimal),
                                                       extra(desktopApplication, desktopMinimal))));
    }
}

// Resident memory of `program` running with `arguments` once it has settled, in MiB.
double settledResidentMiB(const QString& program, const QStringList& arguments, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    QThread::sleep(3); // first frames drawn, first reconnect attempts made
    const harness::MemoryKiB memory = harness::memoryOf(process.processId());
    harness::stopProcess(process);
    return memory.resident < 0 ? -1 : double(memory.resident) / 1024;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 20;
    const QString application = QStringLiteral(BRX_APP_PROGRAM);
    const QString minimal = QStringLiteral(BRX_MINIMAL_QUICK_PROGRAM);

    QTemporaryDir root;
    QProcessEnvironment offscreen = QProcessEnvironment::systemEnvironment();
    offscreen.insert(QStringLiteral("BRX_ROOT"), root.path());
    offscreen.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    harness::XServer x;
    harness::SessionBus bus;
    if (!x.isRunning() || !bus.isRunning()) {
        std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
        return 1;
    }
    QProcessEnvironment desktop = harness::desktopEnvironment(x, bus, offscreen);

    const QByteArray loadBefore = harness::loadAverage();
    Starts offscreenApplication;
    Starts offscreenMinimal;
    Starts desktopApplication;
    Starts desktopMinimal;
    for (int round = 0; round < rounds; ++round) {
        const bool applicationFirst = round % 2 == 0;
        // The minimal window draws offscreen with the software renderer by itself, and on a display
        // only when asked, as the application always does.
        for (const auto& [environment, minimalArguments, applicationStarts, minimalStarts] :
             {std::tuple{&offscreen, QStringList(), &offscreenApplication, &offscreenMinimal},
              std::tuple{&desktop, QStringList{QStringLiteral("--software")}, &desktopApplication, &desktopMinimal}}) {
            if (applicationFirst)
                applicationStarts->add(coldStart(application, {}, *environment));
            minimalStarts->add(coldStart(minimal, minimalArguments, *environment));
            if (!applicationFirst)
                applicationStarts->add(coldStart(application, {}, *environment));
        }
    }
    std::printf("cold starts, %d of each interleaved; load average before: %s, after: %s\n", rounds,
                loadBefore.constData(), harness::loadAverage().constData());
    printDisplay("offscreen", offscreenApplication, offscreenMinimal);
    printDisplay("Xvfb", desktopApplication, desktopMinimal);
    printOffscreenOnly(offscreenApplication, offscreenMinimal, desktopApplication, desktopMinimal);

    const double applicationMiB = settledResidentMiB(application, {QStringLiteral("--panel-window")}, offscreen);
    const double minimalMiB = settledResidentMiB(minimal, {}, offscreen);
    std::printf("resident after 3 s offscreen: application with its panel open %.1f MiB, minimal window %.1f MiB\n",
                applicationMiB, minimalMiB);
    return 0;
}
