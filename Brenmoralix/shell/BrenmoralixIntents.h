#pragma once

#include "core/contract/DaemonSettings.h"

#include <QString>

#include <optional>
#include <vector>

// The actions the product offers outside its windows: from a terminal, a desktop launcher or a
// script, through the command-line program in the bundle. Each either sends the service a whole
// settings record or starts or stops a discharge; the catalogue below names them as the user sees
// them.

enum class IntentKind { setChargeLimit, storageMode, normalMode, temporaryOverride, discharge, stopDischarge };

// The one whole-percent value an action takes. There is no range on the value itself: the action
// clamps it instead.
struct IntentParameter {
    QString name;        // "limit"
    QString title;       // "Charge Limit (%)"
    QString description; // "A value between 20 and 100."
    int defaultValue = 0;
    QString question; // asked when no value was given
};

struct IntentDefinition {
    IntentKind kind;
    QString verb;  // the command-line program's name for it
    QString title; // as the user sees it elsewhere
    std::optional<IntentParameter> parameter;
    // What the user is told once it is done; "%1" stands for the clamped value.
    QString doneMessage;
    // What it does, in a sentence or two, for its own help text.
    QString summary;
    // Asked on a terminal before the action runs, "%1" standing for the clamped value; empty for
    // actions that need no confirmation. Those that have one drain the battery or throw away the
    // user's limit, and need --yes where nobody can answer.
    QString confirmation;
};

// All of them, in the order they are listed to the user.
const std::vector<IntentDefinition>& brenmoralixIntents();
const IntentDefinition* intentForVerb(const QString& verb);

inline constexpr int kIntentMinimumPercent = 20;
inline constexpr int kIntentMaximumPercent = 100;
// 20...100: below becomes 20, above becomes 100.
int clampIntentPercent(qint64 value);

// The record a settings action sends: the user's saved record with only the action's own fields
// changed (which limit is in force: the limit and the storage, override and limit-mode switches).
// `clampedLimit` is used by setChargeLimit alone. Not for the discharge and its stop, which send no
// record.
DaemonSettings settingsForIntent(IntentKind kind, const DaemonSettings& saved, int clampedLimit = 0);
