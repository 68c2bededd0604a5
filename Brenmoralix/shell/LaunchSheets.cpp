/*
 * Holds the fixed texts of the two launch sheets and passes the user's response on as signals.
 * Rows are built once as SheetRow values and converted to variant maps for QML. Both sheets
 * announce dismissed() before closeRequested(), so directly connected slots record the result
 * before the close is asked for.
 */
#include "Brenmoralix/shell/LaunchSheets.h"

#include <QVariantMap>

namespace {

// Number 0 marks the row as one with an icon; the accessible name joins both texts, as in "title:
// subtitle".
SheetRow iconRow(const char* icon, const QString& title, const QString& subtitle) {
    return {QString::fromLatin1(icon), 0, title, subtitle, title + QStringLiteral(": ") + subtitle};
}

// For number 3 and title "Set it to 100%" the accessible name begins "Step 3: Set it to 100%."
// Title and subtitle go in through one arg() call, so a percent sign followed by a digit in the
// title would not be taken for a placeholder.
SheetRow step(int number, const QString& title, const QString& subtitle) {
    return {QString(), number, title, subtitle, QStringLiteral("Step %1: %2. %3").arg(number).arg(title, subtitle)};
}

// The map keys are the names QML uses to read a row, so renaming one here means renaming it in the
// views too.
QVariantList forViews(const std::vector<SheetRow>& rows) {
    QVariantList list;
    for (const SheetRow& row : rows)
        list.append(QVariantMap{{QStringLiteral("icon"), row.icon},
                                {QStringLiteral("number"), row.number},
                                {QStringLiteral("title"), row.title},
                                {QStringLiteral("subtitle"), row.subtitle},
                                {QStringLiteral("accessibleName"), row.accessibleName}});
    return list;
}

} // namespace

// Built at the first call and kept until the program ends, so the returned reference stays valid
// for callers.
const std::vector<SheetRow>& MacOS264BannerModel::rows() {
    static const std::vector<SheetRow> rows{
        iconRow("laptopcomputer", QStringLiteral("Control your other Macs from this one"),
                QStringLiteral("Apple's limiter works on one Mac at a time. Brenmoralix lets you monitor and adjust "
                               "each of your Macs from any of them.")),
        iconRow("slider.horizontal.below.square.and.square.filled",
                QStringLiteral("Sub-80% limits (50%, 60%, 70%, custom)"),
                QStringLiteral("Apple only goes down to 80%. Storage mode locks at 50% for long-term storage.")),
        iconRow("chart.xyaxis.line", QStringLiteral("Advanced analytics + degradation rate"),
                QStringLiteral("Track your battery health trend as −%/month and predict replacement date.")),
        iconRow("brain", QStringLiteral("AI replacement prediction"),
                QStringLiteral("Know when your battery needs replacement before it actually fails.")),
        iconRow("calendar.badge.checkmark", QStringLiteral("Smart Context — auto full charge on travel days"),
                QStringLiteral("Brenmoralix reads your calendar and allows 100% when you have a flight or trip.")),
    };
    return rows;
}

QVariantList MacOS264BannerModel::rowsForViews() const {
    return forViews(rows());
}

void MacOS264BannerModel::confirm() {
    emit dismissed();
    emit closeRequested();
}

SystemLimitTipModel::SystemLimitTipModel(std::function<void()> openBatterySettings, QObject* parent)
    : QObject(parent), openBatterySettings_(std::move(openBatterySettings)) {}

const std::vector<SheetRow>& SystemLimitTipModel::steps() {
    static const std::vector<SheetRow> steps{
        step(1, QStringLiteral("Open your power settings"),
             QStringLiteral("Use the button below where your desktop has them, or open your desktop's settings and "
                            "choose Power.")),
        step(2, QStringLiteral("Find the battery's charge limit"),
             QStringLiteral("Look for a charge limit or charge threshold in the battery section.")),
        step(3, QStringLiteral("Set it to 100%"),
             QStringLiteral("This lets Brenmoralix take full control. Your chosen limit in the app will be enforced "
                            "instead.")),
    };
    return steps;
}

QVariantList SystemLimitTipModel::stepsForViews() const {
    return forViews(steps());
}

// An unchanged value emits nothing, which keeps a checkbox bound both ways from notifying in
// circles.
void SystemLimitTipModel::setDontShowAgain(bool value) {
    if (dontShowAgain_ == value)
        return;
    dontShowAgain_ = value;
    emit dontShowAgainChanged();
}

void SystemLimitTipModel::openSystemSettings() {
    // Calling an empty std::function throws, so the check is needed where no opener was given.
    if (openBatterySettings_)
        openBatterySettings_();
}

void SystemLimitTipModel::skip() {
    // The checkbox value travels with the signal; this model does not store it anywhere lasting.
    emit dismissed(dontShowAgain_);
    emit closeRequested();
}

// Goes through the setter so that a checkbox left ticked from the last showing is told to clear.
void SystemLimitTipModel::presented() {
    setDontShowAgain(false);
}
