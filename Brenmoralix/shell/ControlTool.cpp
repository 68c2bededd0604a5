/*
 * Runs one action, or reports the status, from the command line. parseControlArguments turns the
 * arguments into a command without touching anything, and controlToolMain answers help, version
 * and usage errors from it directly. For an action it settles the value and the confirmation
 * before a connection is made, so a cancelled run sends nothing. Discharge and its stop go
 * straight to the service; the other actions first build a record from the user's saved settings.
 * runOnService then waits for the outcome and turns it into the exit status. Results go to
 * standard output, questions and errors to standard error.
 */
#include "Brenmoralix/shell/ControlTool.h"

#include "Brenmoralix/shell/IntentRunner.h"

#include "core/model/LimitInForce.h"
#include "core/model/SavedSettings.h"

#include "platform/prefs/FilePreferences.h"

#include "core/contract/CalibrationPhase.h"
#include "platform/paths/Paths.h"
#include "platform/smc/MachineChoice.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

namespace {

const QString kProgram = QStringLiteral("brenmoralixctl");
// Not an action: it changes nothing, so it is no intent of the application's.
const QString kStatusVerb = QStringLiteral("status");

// The kind is left at its default, which controlToolMain has to see as Kind::usageError for the
// text to be reported.
ControlCommand usageError(const QString& error) {
    ControlCommand command;
    command.error = error;
    return command;
}

QTextStream& standardOutput() {
    // One stream for the whole process, since a second one on stdout would have its own buffer and
    // could write out of order. The text is buffered, so callers end with Qt::flush or Qt::endl.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream& standardError() {
    static QTextStream stream(stderr);
    return stream;
}

bool onTerminal() {
    // Standard input is what counts, because the answers are read from it; output sent to a file
    // does not stop the questions.
    return isatty(STDIN_FILENO) == 1;
}

// Asks on standard error and reads one answer line; nothing at the end of input.
std::optional<QString> ask(const QString& question) {
    // The question goes to standard error so that redirected output holds just the result. It has
    // no line break, so it must be flushed to be seen before the read waits.
    standardError() << question << ' ' << Qt::flush;
    // Static because the stream reads ahead: discharge can ask for a value and then for
    // confirmation, and a new stream for the second question could lose input the first had
    // already buffered.
    static QTextStream in(stdin);
    QString line;
    // End of input gives nothing, which callers treat as a cancellation. An empty line gives an
    // empty string instead, which accepts the default value or declines a confirmation.
    if (!in.readLineInto(&line))
        return std::nullopt;
    return line.trimmed();
}

std::optional<qint64> readWholeNumber(const QString& text) {
    bool ok = false;
    // Decimal digits with an optional sign; "80.5", an empty text and a number too large for 64
    // bits all fail and give nothing.
    const qint64 value = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

QString notANumber(const IntentParameter& parameter, const QString& text) {
    return QStringLiteral("%1 must be a whole number, not \"%2\".").arg(parameter.title, text);
}

// A percentage no one means: below nothing or above full. Values in between that the action cannot
// take are brought into its range, as the application's own actions do.
std::optional<QString> outOfRange(const IntentParameter& parameter, qint64 value) {
    // 10 passes here and is later raised to 20 by clampIntentPercent, while 150 and -5 are
    // refused.
    if (value >= 0 && value <= 100)
        return std::nullopt;
    return QStringLiteral("%1 must be from 0 to 100, not %2.").arg(parameter.title).arg(value);
}

// Hands the status back so that a caller can report and return in one statement.
int failWith(int status, const QString& message) {
    standardError() << kProgram << ": " << message << Qt::endl;
    return status;
}

} // namespace

std::optional<DaemonSettings> startingSettings(const platform::Preferences& preferences, QString* error) {
    // The defaults stand in only for settings that were never saved. With the key present, the
    // result of load is passed on as it is, so a record that cannot be read does not silently turn
    // into defaults.
    if (!preferences.value(QString(savedSettings::kKey)))
        return DaemonSettings::defaults();
    return savedSettings::load(preferences, error);
}

ControlCommand parseControlArguments(const QStringList& arguments) {
    ControlCommand command;
    QStringList positional;
    for (const QString& argument : arguments) {
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            // After a verb, that verb's own help.
            command.kind = ControlCommand::Kind::help;
            // The search covers the whole list, so "--help discharge" and "discharge --help" give
            // the same text. An unknown verb leaves the intent null, which shows the general help.
            const auto verb = std::find_if(arguments.begin(), arguments.end(),
                                           [](const QString& given) { return !given.startsWith(QLatin1Char('-')); });
            if (verb != arguments.end() && *verb == kStatusVerb)
                command.kind = ControlCommand::Kind::statusHelp;
            else if (verb != arguments.end())
                command.intent = intentForVerb(*verb);
            return command;
        }
        if (argument == QLatin1String("--version")) {
            command.kind = ControlCommand::Kind::version;
            return command;
        }
        // The flag may stand before or after the verb. An argument such as "-5" starts like an
        // option but reads as a number, so it is kept as a value and gets the range message
        // instead of "unknown option".
        if (argument == QLatin1String("--yes") || argument == QLatin1String("-y"))
            command.confirmed = true;
        else if (argument.startsWith(QLatin1Char('-')) && !readWholeNumber(argument))
            return usageError(QStringLiteral("unknown option %1").arg(argument));
        else
            positional.append(argument);
    }
    if (positional.isEmpty())
        return usageError(QStringLiteral("no action given"));
    // Handled before the catalogue lookup, as status is not in it and would be reported as an
    // unknown action.
    if (positional.first() == kStatusVerb) {
        if (positional.size() > 1)
            return usageError(QStringLiteral("%1 takes no value").arg(kStatusVerb));
        if (command.confirmed)
            return usageError(QStringLiteral("%1 asks for no confirmation: leave out --yes").arg(kStatusVerb));
        command.kind = ControlCommand::Kind::status;
        return command;
    }
    // Points into the static catalogue, so the command can be copied and returned freely.
    command.intent = intentForVerb(positional.first());
    if (!command.intent)
        return usageError(QStringLiteral("unknown action \"%1\"").arg(positional.first()));
    const auto& parameter = command.intent->parameter;
    // The count includes the verb: two with a parameter, one without.
    if (positional.size() > (parameter ? 2 : 1))
        return usageError(QStringLiteral("%1 takes %2")
                              .arg(command.intent->verb, parameter
                                                             ? QStringLiteral("one value: %1").arg(parameter->title)
                                                             : QStringLiteral("no value")));
    // Two entries get past the count check only when the action has a parameter, so it can be
    // dereferenced here. A value left out is no error yet: controlToolMain asks for it or refuses.
    if (positional.size() == 2) {
        command.value = readWholeNumber(positional[1]);
        if (!command.value)
            return usageError(notANumber(*parameter, positional[1]));
        // The value is stored as given, not clamped, so that controlToolMain can tell the user
        // when it changes it.
        if (const auto problem = outOfRange(*parameter, *command.value))
            return usageError(*problem);
    }
    command.kind = ControlCommand::Kind::run;
    return command;
}

QString controlToolHelp(const IntentDefinition& intent) {
    QString help;
    QTextStream text(&help);
    // The flag is shown just for actions that ask for confirmation.
    text << "Usage: " << kProgram << (intent.confirmation.isEmpty() ? "" : " [--yes]") << ' ' << intent.verb;
    if (intent.parameter)
        text << ' ' << intent.parameter->name;
    text << "\n\n" << intent.title << ": " << intent.summary << '\n';
    if (intent.parameter)
        text << '\n'
             << intent.parameter->name << ": " << intent.parameter->title << ". " << intent.parameter->description
             << " From 0 to 100; values outside " << kIntentMinimumPercent << "-" << kIntentMaximumPercent
             << " are brought into it. Asked for on a terminal when left out (default "
             << intent.parameter->defaultValue << "); required otherwise.\n";
    if (!intent.confirmation.isEmpty())
        text << "\nIt asks for confirmation on a terminal; -y or --yes answers it, and is required otherwise.\n";
    text << "\nExit status: 0 done, " << kControlExitFailure << " failed or not confirmed, " << kControlExitUsage
         << " wrong arguments.\n";
    return help;
}

QString controlToolStatusHelp() {
    QString help;
    QTextStream text(&help);
    text << "Usage: " << kProgram << ' ' << kStatusVerb << "\n\n"
         << "Says which machine the service holds and how the battery stands: the charge, the limit, and any\n"
         << "mode, calibration or override in force. It changes nothing.\n"
         << "\nExit status: 0 done, " << kControlExitFailure << " the service cannot be reached, " << kControlExitUsage
         << " wrong arguments.\n";
    return help;
}

QString controlToolHelp() {
    QString help;
    QTextStream text(&help);
    text << "Usage: " << kProgram << " [--yes] <action> [value]\n\n"
         << "Runs one Brenmoralix action through the Brenmoralix service.\n\nActions:\n";
    for (const IntentDefinition& intent : brenmoralixIntents()) {
        // The brackets mark the value as optional, since it can be asked for on a terminal.
        const QString usage =
            intent.parameter ? QStringLiteral("%1 [%2]").arg(intent.verb, intent.parameter->name) : intent.verb;
        // Pads the usage to 22 characters so the titles line up; the parameter line below is
        // indented by the same width, and a longer usage would push its title right without being
        // cut.
        text << "  " << usage.leftJustified(22) << intent.title << '\n';
        if (intent.parameter)
            text << "  " << QString(22, QLatin1Char(' ')) << intent.parameter->name << ": " << intent.parameter->title
                 << ". " << intent.parameter->description << " Default " << intent.parameter->defaultValue
                 << "; from 0 to 100, and values outside " << kIntentMinimumPercent << "-" << kIntentMaximumPercent
                 << " are brought into it.\n";
    }
    text << "  " << kStatusVerb.leftJustified(22) << "Which machine the service holds and how the battery stands\n";
    text << "\nOptions:\n"
         << "  -y, --yes             Run without asking (discharge and normal-mode ask on a terminal).\n"
         << "  -h, --help            Show this text; after an action, that action's own.\n"
         << "      --version         Show the version.\n\n"
         << "Every action but discharge and stop-discharge starts from your saved settings and changes\n"
         << "only what it is about. Exit status: 0 done, " << kControlExitFailure << " failed or not confirmed, "
         << kControlExitUsage << " wrong arguments.\n";
    return help;
}

QString controlToolStatus(const KXBatteryState& state, bool batteryFound, bool readsOnly) {
    QStringList lines;
    // A power source other than these two adds nothing to the battery line.
    const QString power = state.powerSource == QLatin1String("AC")        ? QStringLiteral(" on the power adapter")
                          : state.powerSource == QLatin1String("Battery") ? QStringLiteral(" on battery")
                                                                          : QString();
    // With 79.6 percent, charging, on "AC", the line reads "Battery: 80%, charging on the power
    // adapter."
    if (!batteryFound)
        lines << QStringLiteral("Battery: no battery found; the service waits for one to appear.");
    else
        lines << QStringLiteral("Battery: %1%, %2%3.")
                     .arg(qRound(state.percentage))
                     .arg(state.isCharging ? QStringLiteral("charging") : QStringLiteral("not charging"), power);
    // A battery that is only read has no limit; the machine's description says so.
    if (!readsOnly) {
        // The lower bound is rounded after the subtraction: a limit of 80 with a hysteresis of 5
        // gives "Limit: 80% (charging again below 75%)."
        lines << QStringLiteral("Limit: %1% (charging again below %2%).")
                     .arg(qRound(state.customChargeLimit))
                     .arg(qRound(state.customChargeLimit - state.customHysteresis));
        const QString inForce =
            limitInForceNote(state.limitInForce, qRound(state.customChargeLimit), state.limitRefusal);
        // An empty note means there is nothing to add to the limit line.
        if (!inForce.isEmpty())
            lines << QStringLiteral("Limit in force: %1.").arg(inForce);
    }
    if (state.isDischargeActive)
        lines << QStringLiteral("Discharging to %1%.").arg(qRound(state.dischargeTarget));
    // The sailing limit is the upper end and the hysteresis reaches down from it: 80 and 10 give
    // "between 70% and 80%".
    if (state.isSailingModeActive)
        lines << QStringLiteral("Sailing between %1% and %2%.")
                     .arg(qRound(state.sailingLimit - state.sailingHysteresis))
                     .arg(qRound(state.sailingLimit));
    if (state.isStorageModeEnabled)
        lines << QStringLiteral("Storage mode is on.");
    static const QHash<QString, QString> calibrationSteps{
        {rawValue(CalibrationPhase::chargingToFullFirst), QStringLiteral("charging to full")},
        {rawValue(CalibrationPhase::dischargingToLow), QStringLiteral("discharging to 10%")},
        {rawValue(CalibrationPhase::chargingToFullSecond), QStringLiteral("charging to full again")},
        {rawValue(CalibrationPhase::restingAtFull), QStringLiteral("resting an hour at full")},
    };
    // A phase that is not in the table, such as one for no calibration, adds no line.
    if (const auto step = calibrationSteps.constFind(state.calibrationPhase); step != calibrationSteps.cend())
        lines << QStringLiteral("Calibration: %1.").arg(*step);
    if (!state.chargeOverrideReason.isEmpty())
        lines << QStringLiteral("Override in force: %1.").arg(state.chargeOverrideReason);
    if (!state.settingsSaveFailure.isEmpty())
        lines << QStringLiteral("The service could not save its settings (%1): they hold until it restarts.")
                     .arg(state.settingsSaveFailure);
    return lines.join(QLatin1Char('\n'));
}

namespace {

// The machine as the service described it at its start (or when its battery appeared); none when it
// has not.
std::optional<QString> machineDescription() {
    QFile file(platform::paths::machineDescriptionFile());
    // A file the service could not finish writing (a full disk) says nothing either.
    const QString described = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    // An absent, unreadable or blank file ends up here alike, so callers have one case to handle.
    if (described.isEmpty())
        return std::nullopt;
    return described;
}

// Whether the service found a battery that offers no charge control, which it only reads.
bool machineReadsOnly() {
    // Recognised by the note's text within the description. Without a description the answer is
    // false, so an action goes on to the service.
    return machineDescription().value_or(QString()).contains(platform::smc::kReadsOnlyNote);
}

// Prints the machine's description, or a note when there is none. Whether it has a battery.
bool printMachine() {
    const std::optional<QString> description = machineDescription();
    standardOutput() << description.value_or(
                            QStringLiteral("Machine: not known (the service says which when it starts)."))
                     << Qt::endl;
    // An unknown machine counts as having a battery, so that the status does not claim there is
    // none without evidence.
    return !description || !platform::smc::describesNoBattery(*description);
}

// Starts one request with `start` on a connection of its own and waits for its outcome: said on
// standard output with status 0 when it succeeded, on standard error with 1 otherwise.
int runOnService(const std::function<void(IntentRunner& runner, const IntentRunner::Completion& finished)>& start) {
    auto connector = makeIpcDaemonConnector({}, ClientOptionalMethods{false, false});
    // Declared after the connector it refers to, so it is destroyed first.
    IntentRunner runner(*connector, platform::Scheduler::shared());
    // Failure until an outcome says otherwise, so a loop that ends without one does not report
    // success.
    int status = kControlExitFailure;
    start(runner, [&status](const IntentRunner::Outcome& outcome) {
        if (outcome.success) {
            standardOutput() << outcome.message << Qt::endl;
            status = 0;
        } else {
            failWith(kControlExitFailure, outcome.message);
        }
        // Just ends the loop below; the result travels in status, which outlives the callback
        // because exec blocks here. The completion has to arrive from the running loop, since exit
        // has no effect before exec has started.
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    return status;
}

} // namespace

int controlToolMain(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kProgram);
    QCoreApplication::setApplicationVersion(QStringLiteral(BRX_APP_VERSION));
    // The program tells the user itself what went wrong; the link's own log lines would only
    // repeat it in the platform's terms.
    QLoggingCategory::setFilterRules(QStringLiteral("app.brenmoralix.*.info=false\napp.brenmoralix.*.warning=false"));
    QStringList arguments = QCoreApplication::arguments();
    // The first entry is the program's own name.
    arguments.removeFirst();

    const ControlCommand command = parseControlArguments(arguments);
    switch (command.kind) {
    case ControlCommand::Kind::help:
        standardOutput() << (command.intent ? controlToolHelp(*command.intent) : controlToolHelp()) << Qt::flush;
        return 0;
    case ControlCommand::Kind::statusHelp:
        standardOutput() << controlToolStatusHelp() << Qt::flush;
        return 0;
    case ControlCommand::Kind::version:
        standardOutput() << kProgram << ' ' << QCoreApplication::applicationVersion() << Qt::endl;
        return 0;
    case ControlCommand::Kind::usageError:
        return failWith(kControlExitUsage,
                        QStringLiteral("%1\nRun \"%2 --help\" for the actions.").arg(command.error, kProgram));
    case ControlCommand::Kind::run:
    case ControlCommand::Kind::status:
        // Only these two kinds go on below; the others have returned without needing the service.
        break;
    }
    if (command.kind == ControlCommand::Kind::status) {
        // Printed before the connection is tried, so the machine is named even when the service
        // cannot be reached.
        const bool batteryFound = printMachine();
        const bool readsOnly = machineReadsOnly();
        return runOnService([batteryFound, readsOnly](IntentRunner& runner, const IntentRunner::Completion& finished) {
            runner.readState(
                [batteryFound, readsOnly](const KXBatteryState& state) {
                    return controlToolStatus(state, batteryFound, readsOnly);
                },
                finished);
        });
    }
    // Not null here: parseControlArguments returns Kind::run only after it found the intent.
    const IntentDefinition& intent = *command.intent;
    // Every action controls the charge: none is for a battery that is only read, and nothing is sent.
    if (machineReadsOnly())
        return failWith(kControlExitFailure, platform::smc::kReadsOnlyNote);

    // Stays 0 for actions without a parameter, which do not use it: settingsForIntent reads it for
    // setChargeLimit alone.
    int percent = 0;
    if (intent.parameter) {
        // The value comes from the command line first, then from the answer on a terminal; an
        // empty answer keeps this default.
        qint64 given = intent.parameter->defaultValue;
        if (command.value) {
            given = *command.value;
        } else if (!onTerminal()) {
            // Nobody to ask: a default taken without a word would be a limit the user never chose.
            return failWith(kControlExitUsage, QStringLiteral("%1 needs a value: %2. For example: %3 %1 %4.")
                                                   .arg(intent.verb, intent.parameter->title, kProgram)
                                                   .arg(intent.parameter->defaultValue));
        } else {
            const auto answer =
                ask(QStringLiteral("%1 [%2]").arg(intent.parameter->question).arg(intent.parameter->defaultValue));
            if (!answer)
                return failWith(kControlExitFailure, QStringLiteral("Cancelled."));
            if (!answer->isEmpty()) {
                const auto number = readWholeNumber(*answer);
                if (!number)
                    return failWith(kControlExitUsage, notANumber(*intent.parameter, *answer));
                // A typed value gets the same check as one on the command line, so 150 ends the
                // run and is not lowered to 100.
                if (const auto problem = outOfRange(*intent.parameter, *number))
                    return failWith(kControlExitUsage, *problem);
                given = *number;
            }
        }
        // Clamped before the question and the final message are made, so both name the percentage
        // that is really used. Given 10, the user is told that 20 is used instead.
        percent = clampIntentPercent(given);
        if (percent != given)
            standardError() << kProgram << ": " << given << " is outside " << kIntentMinimumPercent << "-"
                            << kIntentMaximumPercent << "; using " << percent << "." << Qt::endl;
    }

    if (!intent.confirmation.isEmpty() && !command.confirmed) {
        if (!onTerminal())
            return failWith(kControlExitFailure,
                            QStringLiteral("%1 needs confirmation: run it again with --yes.").arg(intent.verb));
        // The value is filled in only where the text has a place for it; QString::arg would log a
        // warning for the text of normal-mode, which has no "%1".
        const QString question = intent.parameter ? intent.confirmation.arg(percent) : intent.confirmation;
        const auto answer = ask(question + QStringLiteral(" [y/N]"));
        // Just "y" or "yes", in upper or lower case, goes ahead; an empty line, the end of input
        // or another word cancels.
        if (!answer || !(answer->compare(QLatin1String("y"), Qt::CaseInsensitive) == 0 ||
                         answer->compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0))
            return failWith(kControlExitFailure, QStringLiteral("Cancelled."));
    }

    // Made up front and handed to the runner together with the request.
    const QString done = intent.parameter ? intent.doneMessage.arg(percent) : intent.doneMessage;
    // Capturing by reference works in these calls because runOnService returns only after its
    // event loop has ended.
    if (intent.kind == IntentKind::discharge)
        return runOnService([&](IntentRunner& runner, const IntentRunner::Completion& finished) {
            runner.startDischarge(percent, done, finished);
        });
    if (intent.kind == IntentKind::stopDischarge)
        return runOnService([&](IntentRunner& runner, const IntentRunner::Completion& finished) {
            runner.stopDischarge(done, finished);
        });
    // Read only: the application owns its preference domain. A file that cannot be read is left
    // as it is for the application, and nothing is sent: its defaults would replace every
    // setting the user made.
    const QString path = platform::FilePreferences::pathOf(platform::paths::Domain::User,
                                                           QString(platform::preferenceDomains::application));
    // Checked before the file is loaded, so that a damaged file is not mistaken for one without
    // saved settings, which would start from the defaults.
    if (const std::optional<QString> problem = platform::FilePreferences::problemReading(path))
        return failWith(kControlExitFailure, QStringLiteral("Your saved settings cannot be read: %1 is damaged (%2). "
                                                            "Nothing was changed. Open Brenmoralix to set them again.")
                                                 .arg(path, *problem));
    const platform::FilePreferences preferences(path);
    QString error;
    // A user who has saved nothing yet starts from the defaults; a record that does not load stops
    // the run before anything is sent.
    const auto saved = startingSettings(preferences, &error);
    if (!saved)
        return failWith(kControlExitFailure, QStringLiteral("Your saved settings cannot be read (%1). Open "
                                                            "Brenmoralix once so it saves them again.")
                                                 .arg(error));
    // The normal mode is the limit alone: a discharge running ends with it.
    const DaemonSettings settings = settingsForIntent(intent.kind, *saved, percent);
    // With a saved limit of 75, "set-limit 90" sends the saved record with the limit at 90 and the
    // mode switches set to match, while top-up keeps the 75 and takes its own call. The last
    // argument is true for normal-mode alone.
    return runOnService([&](IntentRunner& runner, const IntentRunner::Completion& finished) {
        if (intent.kind == IntentKind::temporaryOverride)
            runner.sendTopUp(settings, done, finished);
        else
            runner.sendSettings(settings, done, finished, intent.kind == IntentKind::normalMode);
    });
}
