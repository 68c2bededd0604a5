// The laptop's side of the service benchmarks (bench/daemon/laptop-costs.sh): the real service on a
// laptop's battery, umockdev's test bed standing in for /sys (the battery with its end threshold
// and charge_behaviour) and python-dbusmock's logind on a private system bus, as the service's
// program test runs it.
//
//   bench_power_supply_bed SERVICE
//
// Starts SERVICE (the service program) on the test bed at 76 % on mains, with a thermal zone at 45 °C
// (which the service reads at each of the battery's readings), brings the battery to its
// limit (80 %) and prints "service PID" once the service has paused charging there, then
// "held" once the battery shows the pause ("Not charging" at 80 %). It then reads commands from
// its standard input, one a line:
//
//   measure COUNT   COUNT times: the battery falls below the limit's band ("Not charging" at 77 %,
//                   one kernel event), then reaches the limit again ("Charging" at 80 %, one
//                   event); each event timed from the moment it is sent to the moment the service
//                   has written charge_behaviour (the file read every 200 µs). Prints a line
//                   "pause_ms=..." and "resume_ms=..." with each time, then a line "pause min=...
//                   median=... max=..." and the same for "resume". The battery is left held.
//   burst COUNT     COUNT times: the battery falls below the band (charging goes on), then, a
//                   second and more later, two kernel events 0.3 s apart: "Charging" at 79 %, then
//                   at 80 %. The second is timed to the service's write of charge_behaviour, and
//                   the write to the end of the quiet interval that the first event's reading
//                   began (its event plus 1 s: the reading came no sooner, so the figure errs
//                   late). Prints "second_ms=... after_quiet_ms=..." each time, then a line
//                   "second min=... median=... max=..." and the same for "after_quiet".
//
// At the end of its input it stops the service (its orderly stop gives the laptop's values back)
// and ends. Exit status 0 when all went as said, 1 otherwise.

#include "tests/platform/logind/MockLogind.h"
#include "tests/support/PowerSupplyTestBed.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

using Battery = PowerSupplyTestBed::Battery;

const QString kBat = QStringLiteral("BAT0");
const QString kBehaviour = QStringLiteral("charge_behaviour");
const QString kInhibited = QStringLiteral("auto [inhibit-charge] force-discharge");
const QString kAuto = QStringLiteral("[auto] inhibit-charge force-discharge");

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

class Bed {
public:
    explicit Bed(const QString& service) : service_(service) {}

    bool start() {
        if (!logind_.logindRunning()) {
            say(QStringLiteral("python3-dbusmock's logind did not start"));
            return false;
        }
        qputenv("BRX_MACHINE", "power-supply");
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", logind_.address().toUtf8());
        bed_.setCharge(76, QStringLiteral("Charging"));
        bed_.addThermalZone(45000);
        process_.setProgram(service_);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start();
        if (!process_.waitForStarted(10000) ||
            !harness::waitFor([&] { return bed_.attribute(kBat, "charge_control_end_threshold") == "80"; }, 150000)) {
            say(QStringLiteral("the service did not set the end threshold"));
            return false;
        }
        bed_.setCharge(80, QStringLiteral("Charging"));
        if (!harness::waitFor([&] { return bed_.attribute(kBat, kBehaviour) == kInhibited; }, 60000)) {
            say(QStringLiteral("the service did not pause charging at its limit"));
            return false;
        }
        say(QStringLiteral("service %1").arg(process_.processId()));
        // The battery shows the pause, as the kernel's does.
        bed_.setCharge(80, QStringLiteral("Not charging"));
        say(QStringLiteral("held"));
        return true;
    }

    // One kernel event for the battery at `percent` with `status`; the milliseconds until the
    // service wrote charge_behaviour, or none within 10 s.
    std::optional<double> timeEvent(int percent, const QString& status, const QString& shownAfter) {
        QElapsedTimer clock;
        return timeEvent(percent, status, shownAfter, clock);
    }

    // The same, with `clock` started as the event is sent.
    std::optional<double> timeEvent(int percent, const QString& status, const QString& shownAfter,
                                    QElapsedTimer& clock) {
        setBattery(percent, status);
        const QString before = read(kBehaviour);
        clock.start();
        bed_.announceChange(kBat);
        // A benchmark may poll: the file is read directly, so the test bed's own handling of the
        // write (it shows the choice in brackets) comes after the time is taken.
        // A write caught between its truncation and its text reads empty.
        for (QString now = read(kBehaviour); now == before || now.isEmpty(); now = read(kBehaviour)) {
            if (clock.elapsed() > 10000)
                return std::nullopt;
            ::usleep(200);
        }
        const double milliseconds = double(clock.nsecsElapsed()) / 1e6;
        // The driver shows the choice, and the service has handled its own write's event before the
        // next one comes.
        if (!harness::waitFor([&] { return bed_.attribute(kBat, kBehaviour) == shownAfter; }, 10000))
            return std::nullopt;
        harness::waitFor([] { return false; }, 1000);
        return milliseconds;
    }

    bool measure(int count) {
        std::vector<double> pauses, resumes;
        for (int i = 0; i < count; ++i) {
            const auto resume = timeEvent(77, QStringLiteral("Not charging"), kAuto);
            const auto pause = resume ? timeEvent(80, QStringLiteral("Charging"), kInhibited) : std::nullopt;
            if (!pause) {
                say(QStringLiteral("the service did not write charge_behaviour within 10 s"));
                return false;
            }
            say(QStringLiteral("resume_ms=%1").arg(*resume, 0, 'f', 3));
            say(QStringLiteral("pause_ms=%1").arg(*pause, 0, 'f', 3));
            resumes.push_back(*resume);
            pauses.push_back(*pause);
        }
        bed_.setCharge(80, QStringLiteral("Not charging"));
        summary(QStringLiteral("pause"), pauses);
        summary(QStringLiteral("resume"), resumes);
        return true;
    }

    bool burst(int count) {
        std::vector<double> seconds, afterQuiet;
        for (int i = 0; i < count; ++i) {
            if (!timeEvent(77, QStringLiteral("Not charging"), kAuto)) {
                say(QStringLiteral("the service did not let charging go on within 10 s"));
                return false;
            }
            QElapsedTimer first;
            setBattery(79, QStringLiteral("Charging"));
            first.start();
            bed_.announceChange(kBat);
            while (first.nsecsElapsed() < 300'000'000)
                ::usleep(200);
            QElapsedTimer second;
            const auto written = timeEvent(80, QStringLiteral("Charging"), kInhibited, second);
            if (!written) {
                say(QStringLiteral("the service did not pause charging within 10 s of the second event"));
                return false;
            }
            const double quietEnd = 1000.0 - double(first.nsecsElapsed() - second.nsecsElapsed()) / 1e6;
            say(QStringLiteral("second_ms=%1 after_quiet_ms=%2")
                    .arg(*written, 0, 'f', 3)
                    .arg(*written - quietEnd, 0, 'f', 3));
            seconds.push_back(*written);
            afterQuiet.push_back(*written - quietEnd);
        }
        bed_.setCharge(80, QStringLiteral("Not charging"));
        summary(QStringLiteral("second"), seconds);
        summary(QStringLiteral("after_quiet"), afterQuiet);
        return true;
    }

    void stop() {
        harness::stopProcess(process_, 15000);
        if (bed_.attribute(kBat, QStringLiteral("charge_control_end_threshold")) != "100")
            say(QStringLiteral("the service did not give the end threshold back"));
    }

private:
    void setBattery(int percent, const QString& status) {
        bed_.setAttribute(kBat, QStringLiteral("capacity"), QString::number(percent));
        bed_.setAttribute(kBat, QStringLiteral("energy_now"), QString::number(qint64(percent) * 550000));
        bed_.setAttribute(kBat, QStringLiteral("status"), status);
    }

    QString read(const QString& name) const {
        QFile file(bed_.rootDir() + QStringLiteral("/sys/class/power_supply/BAT0/") + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }

    static void summary(const QString& what, std::vector<double> times) {
        std::sort(times.begin(), times.end());
        say(QStringLiteral("%1 min=%2 median=%3 max=%4")
                .arg(what)
                .arg(times.front(), 0, 'f', 3)
                .arg(times[times.size() / 2], 0, 'f', 3)
                .arg(times.back(), 0, 'f', 3));
    }

    QString service_;
    MockLogind logind_;
    PowerSupplyTestBed bed_{Battery::FullControl};
    QProcess process_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SERVICE\n", argv[0]);
        return 1;
    }
    Bed bed(QString::fromLocal8Bit(argv[1]));
    if (!bed.start()) {
        bed.stop();
        return 1;
    }
    int status = 0;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTextStream lines(stdin);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        QString line;
        if (!lines.readLineInto(&line)) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.size() == 2 && words[0] == QLatin1String("measure") && !bed.measure(words[1].toInt()))
            status = 1;
        if (words.size() == 2 && words[0] == QLatin1String("burst") && !bed.burst(words[1].toInt()))
            status = 1;
    });
    app.exec();
    bed.stop();
    return status;
}
