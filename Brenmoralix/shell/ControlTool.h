#pragma once

#include "Brenmoralix/shell/BrenmoralixIntents.h"

#include <QString>
#include <QStringList>

#include <optional>

// The command-line program in the bundle, `brenmoralixctl`: one action per run, named by its verb.

// What the arguments ask for.
struct ControlCommand {
    // status: what the service holds and how the battery stands, no action; statusHelp: its help.
    enum class Kind { help, statusHelp, version, run, status, usageError };
    Kind kind = Kind::usageError;
    const IntentDefinition* intent = nullptr; // for run, and help for one action
    std::optional<qint64> value;              // as given; none when left out
    bool confirmed = false;                   // --yes
    QString error;                            // for usageError
};

namespace platform {
class Preferences;
}

// What a settings action starts from: the record the application saved in `preferences`, or, when
// it saved none yet, the application's own start values. Nothing (with the reason) when a saved
// record cannot be read: sending anything else would put the user's settings back to defaults.
std::optional<DaemonSettings> startingSettings(const platform::Preferences& preferences, QString* error);

// How the battery stands in the service's state, a line each: the charge and the limit, then any
// mode, override or unsaved settings in force. Without a battery found (a laptop started without
// it), the state's charge is only its start value, and the first line says so instead; a battery that
// is only read (`readsOnly`) has no limit line.
QString controlToolStatus(const KXBatteryState& state, bool batteryFound = true, bool readsOnly = false);

// `arguments` without the program's own name.
ControlCommand parseControlArguments(const QStringList& arguments);
QString controlToolHelp();
QString controlToolStatusHelp();
// The help of one action: its usage, what it does, its value and its confirmation.
QString controlToolHelp(const IntentDefinition& intent);

// Exit statuses: 0 done, 1 the action failed or was not confirmed, 2 the arguments are wrong.
inline constexpr int kControlExitFailure = 1;
inline constexpr int kControlExitUsage = 2;

// The program: parses, asks what needs asking on a terminal, sends the action and waits for the
// service. Returns the exit status.
int controlToolMain(int argc, char** argv);
