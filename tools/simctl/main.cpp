// brx-simctl: starts, inspects and drives the simulated Mac.

#include "platform/machine/SocketChannel.h"
#include "platform/paths/Paths.h"
#include "platform/simmac/SimulatedLaunchd.h"
#include "platform/simmac/SimulatedMacProfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <cstdio>

using platform::machine::MachineReply;
using platform::machine::SocketChannel;

namespace {

// The words and options listed here are matched by hand in run() and the functions it calls, so a
// new command has to be added in both places. The ranges in brackets are information for the user;
// this program does not check them.
const char* kUsage = "Usage: brx-simctl <command> [arguments]\n"
                     "\n"
                     "  start [--profile NAME] [--profile-file FILE] [--speed X]\n"
                     "                               start the simulated Mac in the background\n"
                     "  stop                         stop it\n"
                     "  state                        print the machine's state as JSON\n"
                     "  profiles                     list the built-in machines\n"
                     "  plug [WATTS] | unplug        attach or remove the power adapter\n"
                     "  charge PERCENT               set the battery's charge\n"
                     "  load WATTS                   set the system's power draw\n"
                     "  thermal nominal|fair|serious|critical|NUMBER\n"
                     "  sleep | wake\n"
                     "  bluetooth on|off             switch the machine's Bluetooth radio\n"
                     "  speed FACTOR                 simulated seconds per real second (0 to 3600)\n"
                     "  run-for SECONDS              run the battery forward at once\n"
                     "  smc read KEY | smc write KEY HEX | smc log [--clear]\n"
                     "  native-limit PERCENT         set macOS's own charge limit (as pmset does)\n"
                     "  battery-settings-limit PERCENT\n"
                     "                               the console user sets the limit in Battery settings (80-100)\n"
                     "  native-override REASON|none [--no-charge-to-full]\n"
                     "  console-user NAME|none\n"
                     "  battery [--cycles N] [--capacity MAH] [--calibration-status N] [--condition TEXT|none]\n"
                     "  gauge-drift PERCENT          the fuel gauge under-states the capacity by PERCENT (-20 to 20)\n"
                     "  gauge-jump POINTS            the charge the gauge reports jumps by POINTS (-100 to 100)\n"
                     "  assert TYPE NAME [--process NAME] [--pid N]   hold a power assertion for a process\n"
                     "  release ID\n"
                     "  launchd                      the service manager's jobs and settings as JSON\n"
                     "  launchd approval automatic|ask|deny   how a registration is approved\n"
                     "  launchd approve LABEL | launchd deny LABEL   decide on a job waiting for approval\n"
                     "  launchd install BUNDLE [PLIST]   register and approve a bundle's daemon as the owner\n"
                     "  launchd fail-register CODE|none | launchd fail-start on|off\n"
                     "  launchd legacy-removal allow|decline\n"
                     "  fault exclusive CALLS | fault not-privileged on|off | fault no-service on|off\n"
                     "        | fault missing-key KEY on|off | fault inflow-ignored on|off\n"
                     "        | fault native-creep POINTS | fault connection-lost | fault clear\n";

// Exit status 2 means the command line was not understood. Status 1, from fail(), means it was
// understood but could not be carried out, so a script can tell the two apart.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int fail(const QString& message) {
    std::fprintf(stderr, "brx-simctl: %s\n", qPrintable(message));
    return 1;
}

// Indented JSON from Qt already ends in a newline, so none is added here.
void printJson(const QJsonObject& object) {
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Indented).constData(), stdout);
}

// The whole text has to be a number: "80" gives 80, while "80%" and an empty text give no value.
// Ranges are not checked, so -5 passes and is left to the machine to judge.
std::optional<double> number(const QString& text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// Three outcomes: callers test whether there is a value before they read it. "off" gives an
// optional that holds false, which still counts as present in a condition such as `&&
// onOff(args[1])`; a word like "yes" gives none.
std::optional<bool> onOff(const QString& text) {
    if (text == "on")
        return true;
    if (text == "off")
        return false;
    return std::nullopt;
}

// Sends one request and turns the reply into this program's exit status, so a command can return
// the result directly. The reply's content is shown only when `print` is set; an error message
// goes to stderr either way.
int call(SocketChannel& channel, const QString& op, const QJsonObject& args = {}, bool print = false) {
    const MachineReply reply = channel.call(op, args);
    if (!reply.ok)
        return fail(reply.errorMessage);
    if (print)
        printJson(reply.result);
    return 0;
}

// Any failed call counts as no machine, whether nothing listens on the socket or the request is
// refused. start() uses this both to avoid a second machine and to learn when the new one is
// ready.
bool machineAnswers(SocketChannel& channel) {
    return channel.call(QStringLiteral("system.info")).ok;
}

// A machine that already answers is a success, and the options are then not looked at: `start
// --speed 10` leaves a running machine's speed as it is. Otherwise the options are passed on to
// brx-simmac without checking their values.
int start(SocketChannel& channel, QStringList args) {
    if (machineAnswers(channel)) {
        std::printf("The simulated Mac is already running on %s\n", qPrintable(channel.socketPath()));
        return 0;
    }
    QStringList programArgs;
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        // An option given last without its value fails the isEmpty() test and ends in the usage
        // text, so takeFirst() is not called on an empty list.
        if ((option == "--profile" || option == "--profile-file" || option == "--speed") && !args.isEmpty()) {
            programArgs << option << args.takeFirst();
        } else {
            return usage();
        }
    }
    // The simulator is expected in the same directory as this program, whatever the current
    // directory is.
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/brx-simmac");
    const QString logDir = platform::paths::logsDir(platform::paths::Domain::User) + QStringLiteral("/Brenmoralix");
    platform::paths::ensureDir(logDir);
    QProcess process;
    process.setProgram(program);
    process.setArguments(programArgs);
    // Both streams are appended to one log file, which keeps the output of earlier runs. The
    // detached process outlives this command, so the file is where its later messages can be
    // found.
    process.setStandardOutputFile(logDir + QStringLiteral("/simmac.log"), QIODevice::Append);
    process.setStandardErrorFile(logDir + QStringLiteral("/simmac.log"), QIODevice::Append);
    qint64 pid = 0;
    // Success here means the process was launched, not that it serves requests yet, hence the
    // polling below.
    if (!process.startDetached(&pid))
        return fail(QStringLiteral("cannot start %1").arg(program));
    QElapsedTimer waited;
    waited.start();
    // Asks every 50 ms for up to 10 seconds. The detached process is not watched, so one that
    // exits at once is still reported only when the time is up, and the message points to the log
    // for the reason.
    while (waited.elapsed() < 10000) {
        if (machineAnswers(channel)) {
            std::printf("The simulated Mac is running (pid %lld) on %s\n", static_cast<long long>(pid),
                        qPrintable(channel.socketPath()));
            return 0;
        }
        QThread::msleep(50);
    }
    return fail(QStringLiteral("the simulated Mac did not start; see %1/simmac.log").arg(logDir));
}

// Stopping a machine that does not run is a success, so a cleanup script can call this without
// checking first.
int stop(SocketChannel& channel) {
    if (!machineAnswers(channel)) {
        std::printf("The simulated Mac is not running\n");
        return 0;
    }
    // A status other than 0 means the request to quit failed and has been reported, so there is
    // nothing to wait for.
    if (const int status = call(channel, QStringLiteral("control.quit")))
        return status;
    // The machine goes once its service manager's jobs have ended, each within its grace.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < platform::simmac::SimulatedLaunchd::kStopGraceMs + 10000) {
        // The end is read from the socket file's disappearance, not from an unanswered call. A
        // file that stays behind keeps this loop waiting until it reports failure.
        if (!QFileInfo::exists(channel.socketPath()))
            return 0;
        QThread::msleep(50);
    }
    return fail(QStringLiteral("the simulated Mac did not stop"));
}

int smc(SocketChannel& channel, const QStringList& args) {
    if (args.size() == 2 && args[0] == "read")
        return call(channel, QStringLiteral("control.smcRead"), {{"key", args[1]}}, true);
    // The bytes may come as one argument or as several: `smc write KEY 01 0a` and `smc write KEY
    // "01 0a"` both send the text "01 0a". The text is not checked as hex here.
    if (args.size() >= 3 && args[0] == "write")
        return call(channel, QStringLiteral("control.smcWrite"), {{"key", args[1]}, {"bytes", args.mid(2).join(' ')}});
    if (args.size() == 1 && args[0] == "log")
        return call(channel, QStringLiteral("control.smcLog"), {}, true);
    if (args.size() == 2 && args[0] == "log" && args[1] == "--clear")
        return call(channel, QStringLiteral("control.smcLog"), {{"clear", true}}, true);
    return usage();
}

// Each line tests the argument count before it indexes the list, and the value before it
// dereferences it. A known fault with a bad value therefore matches no line and falls through to
// the usage text at the end.
int fault(SocketChannel& channel, const QStringList& args) {
    const QString op = QStringLiteral("control.fault");
    if (args.size() == 2 && args[0] == "exclusive") {
        const auto calls = number(args[1]);
        if (!calls)
            return usage();
        return call(channel, op, {{"kind", "exclusive"}, {"calls", *calls}});
    }
    // The command line's hyphenated words are translated to the names the request uses, so
    // "no-service" is sent as "noService".
    if (args.size() == 2 && (args[0] == "not-privileged" || args[0] == "no-service") && onOff(args[1]))
        return call(channel, op,
                    {{"kind", args[0] == "not-privileged" ? "notPrivileged" : "noService"}, {"on", *onOff(args[1])}});
    if (args.size() == 2 && args[0] == "inflow-ignored" && onOff(args[1]))
        return call(channel, op, {{"kind", "inflowIgnored"}, {"on", *onOff(args[1])}});
    if (args.size() == 2 && args[0] == "native-creep" && number(args[1]))
        return call(channel, op, {{"kind", "nativeCreep"}, {"points", *number(args[1])}});
    if (args.size() == 3 && args[0] == "missing-key" && onOff(args[2]))
        return call(channel, op, {{"kind", "missingKey"}, {"key", args[1]}, {"on", *onOff(args[2])}});
    if (args.size() == 1 && args[0] == "connection-lost")
        return call(channel, op, {{"kind", "connectionLost"}});
    if (args.size() == 1 && args[0] == "clear")
        return call(channel, op, {{"kind", "clear"}});
    return usage();
}

// Gathers all the options into one request and sends it last, so a mistake in a later option means
// that none of the earlier ones is applied.
int battery(SocketChannel& channel, QStringList args) {
    QJsonObject request;
    while (args.size() >= 2) {
        const QString option = args.takeFirst();
        const QString value = args.takeFirst();
        if (option == "--condition") {
            // "none" sends an explicit null, which differs from leaving the option out: without
            // --condition the key is absent from the request.
            request.insert("healthCondition", value == "none" ? QJsonValue() : QJsonValue(value));
            continue;
        }
        const auto n = number(value);
        if (!n)
            return usage();
        if (option == "--cycles")
            request.insert("cycleCount", *n);
        else if (option == "--capacity")
            request.insert("fullChargeCapacityMah", *n);
        else if (option == "--calibration-status")
            request.insert("calibrationStatus", *n);
        else
            return usage();
    }
    // Options are taken in pairs, so a word left over is an option without its value: `--cycles
    // 300 --capacity` ends here with "--capacity" remaining. A call without options is refused
    // too, since it would change nothing.
    if (!args.isEmpty() || request.isEmpty())
        return usage();
    return call(channel, QStringLiteral("control.setBattery"), request);
}

// The type and the name come first, by position, and the options after them. The process and pid
// below are defaults that an option overwrites.
int assertion(SocketChannel& channel, QStringList args) {
    if (args.size() < 2)
        return usage();
    QJsonObject request{{"type", args.takeFirst()},
                        {"name", args.takeFirst()},
                        {"level", 255},
                        {"process", "coreaudiod"},
                        {"pid", 180}};
    while (args.size() >= 2) {
        const QString option = args.takeFirst();
        const QString value = args.takeFirst();
        // insert() replaces the default under the same key, and when an option is repeated the
        // last one counts.
        if (option == "--process")
            request.insert("process", value);
        else if (option == "--pid" && number(value))
            request.insert("pid", *number(value));
        else
            return usage();
    }
    if (!args.isEmpty())
        return usage();
    const MachineReply reply = channel.call(QStringLiteral("control.createAssertion"), request);
    if (!reply.ok)
        return fail(reply.errorMessage);
    // A refusal can arrive inside a successful reply: the call went through, but a status other
    // than 0 says that no assertion was made.
    if (reply.result.value("status").toDouble() != 0)
        return fail(QStringLiteral("the assertion was refused (unknown type or bad name)"));
    // Printed as plain digits and alone on its line, so a script can hand it to `release`. JSON
    // numbers are doubles, and a shorter format such as %g would show 1234567 as 1.23457e+06.
    std::printf("%.0f\n", reply.result.value("id").toDouble());
    return 0;
}

int launchd(SocketChannel& channel, const QStringList& args) {
    const QString op = QStringLiteral("control.launchd");
    // The same operation both reads and changes: without fields it is used to show the state, and
    // with a field such as "approval" it changes that setting.
    if (args.isEmpty())
        return call(channel, op, {}, true);
    if (args.size() == 2 && args[0] == "approval")
        return call(channel, op, {{"approval", args[1]}});
    if (args.size() == 2 && (args[0] == "approve" || args[0] == "deny"))
        return call(channel, QStringLiteral("control.launchdDecide"),
                    {{"label", args[1]}, {"approve", args[0] == "approve"}});
    // The path is made absolute here because the machine is another process, whose current
    // directory need not be this command's. Without a third argument, value() supplies the default
    // plist name.
    if ((args.size() == 2 || args.size() == 3) && args[0] == "install")
        return call(channel, QStringLiteral("control.launchdInstall"),
                    {{"bundle", QFileInfo(args[1]).absoluteFilePath()},
                     {"name", args.value(2, QStringLiteral("app.brenmoralix.daemon.plist"))}});
    if (args.size() == 2 && args[0] == "fail-register") {
        // An explicit null, not an empty request, because a request without fields is the plain
        // read used above.
        if (args[1] == "none")
            return call(channel, op, {{"registerFailure", QJsonValue()}});
        const auto code = number(args[1]);
        return code ? call(channel, op, {{"registerFailure", *code}}) : usage();
    }
    if (args.size() == 2 && args[0] == "fail-start" && onOff(args[1]))
        return call(channel, op, {{"startFailure", *onOff(args[1])}});
    // The request's field says the opposite of the command's name: "decline" sends true and
    // "allow" sends false.
    if (args.size() == 2 && args[0] == "legacy-removal" && (args[1] == "allow" || args[1] == "decline"))
        return call(channel, op, {{"legacyRemovalDeclined", args[1] == "decline"}});
    return usage();
}

// Finds the command by comparing in turn and returns the exit status. Commands with few arguments
// check them in the condition itself, so a wrong count or a bad number falls through to the last
// line; smc, battery, assert, fault and launchd check their own.
int run(const QStringList& all) {
    if (all.isEmpty())
        return usage();
    const QString command = all.first();
    const QStringList args = all.mid(1);
    SocketChannel channel(platform::paths::simulatedMacSocket());

    if (command == "start")
        return start(channel, args);
    if (command == "stop" && args.isEmpty())
        return stop(channel);
    // The names come from the code linked into this program, so this works without a running
    // machine.
    if (command == "profiles" && args.isEmpty()) {
        for (const QString& name : platform::simmac::SimulatedMacProfile::names())
            std::printf("%s\n", qPrintable(name));
        return 0;
    }
    if (command == "state" && args.isEmpty())
        return call(channel, QStringLiteral("control.state"), {}, true);
    // Without a wattage the request has no "watts" key, which leaves the choice of adapter to the
    // machine.
    if (command == "plug" && args.size() <= 1) {
        QJsonObject request;
        if (args.size() == 1) {
            if (!number(args[0]))
                return usage();
            request.insert("watts", *number(args[0]));
        }
        return call(channel, QStringLiteral("control.plug"), request);
    }
    if (command == "unplug" && args.isEmpty())
        return call(channel, QStringLiteral("control.unplug"));
    if (command == "charge" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.setCharge"), {{"percent", *number(args[0])}});
    if (command == "load" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.setLoad"), {{"watts", *number(args[0])}});
    if (command == "thermal" && args.size() == 1) {
        // A number is sent as a JSON number and anything else as text: "2" becomes 2, while "fair"
        // stays a word. Words are not compared with the list in the usage text, so a misspelt one
        // is sent as well.
        const auto n = number(args[0]);
        return call(channel, QStringLiteral("control.setThermal"),
                    {{"state", n ? QJsonValue(*n) : QJsonValue(args[0])}});
    }
    if (command == "bluetooth" && args.size() == 1 && (args[0] == "on" || args[0] == "off"))
        return call(channel, QStringLiteral("control.radio"), {{"powered", args[0] == "on"}});
    // The command's own word completes the operation's name, so `sleep` calls control.sleep.
    if ((command == "sleep" || command == "wake") && args.isEmpty())
        return call(channel, QStringLiteral("control.") + command);
    if (command == "speed" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.setSpeed"), {{"speed", *number(args[0])}});
    if (command == "run-for" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.runFor"), {{"seconds", *number(args[0])}});
    if (command == "smc")
        return smc(channel, args);
    if (command == "native-limit" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.nativeLimit"), {{"limit", *number(args[0])}});
    if (command == "battery-settings-limit" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.batterySettingsLimit"), {{"limit", *number(args[0])}});
    if (command == "native-override" && (args.size() == 1 || (args.size() == 2 && args[1] == "--no-charge-to-full"))) {
        // The condition above allows a second argument only if it is the option, so the count
        // alone tells whether it was given.
        QJsonObject request{{"noChargeToFull", args.size() == 2}};
        if (args[0] != "none")
            request.insert("reason", args[0]);
        return call(channel, QStringLiteral("control.nativeOverride"), request);
    }
    if (command == "console-user" && args.size() == 1) {
        QJsonObject request;
        // "none" is expressed by leaving the key out, so a user with that name cannot be chosen
        // from here.
        if (args[0] != "none")
            request.insert("user", args[0]);
        return call(channel, QStringLiteral("control.setConsoleUser"), request);
    }
    if (command == "battery")
        return battery(channel, args);
    if (command == "gauge-drift" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.gauge"), {{"driftPercent", *number(args[0])}});
    if (command == "gauge-jump" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.gauge"), {{"jumpPoints", *number(args[0])}});
    if (command == "assert")
        return assertion(channel, args);
    if (command == "release" && args.size() == 1 && number(args[0]))
        return call(channel, QStringLiteral("control.releaseAssertion"), {{"id", *number(args[0])}});
    if (command == "fault")
        return fault(channel, args);
    if (command == "launchd")
        return launchd(channel, args);
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    // The application object has to exist before start() asks for the program's directory. No
    // event loop runs: each command does its work in blocking calls and returns, and mid(1) drops
    // the program's own name.
    QCoreApplication app(argc, argv);
    return run(app.arguments().mid(1));
}
