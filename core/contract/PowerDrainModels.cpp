/*
 * Rates how fast a Mac uses up its battery, turns the figures into advice for the user, and
 * carries the resulting report to and from JSON. The engine functions work only from their
 * arguments: one adds up points for a severity, another reads a filled report and returns
 * recommendations, and neither stores its result in a report. Reading and writing go through
 * ObjectReader and ObjectWriter, where the first failure is kept and later reads give neutral
 * values. A record returned by readJson therefore counts only once the reader's ok() has been
 * asked, which decode() does for a whole report.
 */
#include "core/contract/PowerDrainModels.h"

#include "core/contract/NamedCases.h"

#include "platform/clock/Scheduler.h"
#include "platform/text/TextForms.h"

#include <QStringList>
#include <QUuid>

using contract::json::DateForm;
using contract::json::ObjectReader;
using contract::json::ObjectWriter;

// These names are the stored form of a severity as well as its text: writeJson puts them into
// JSON, and reading compares against them. Renaming one makes reports already written with the old
// name fail to decode.
QString rawValue(DrainSeverity severity) {
    switch (severity) {
    case DrainSeverity::normal:
        return QStringLiteral("normal");
    case DrainSeverity::elevated:
        return QStringLiteral("elevated");
    case DrainSeverity::high:
        return QStringLiteral("high");
    case DrainSeverity::critical:
        return QStringLiteral("critical");
    }
    // Reached only by a value outside the four cases, such as one cast from an integer. Leaving
    // out a default label lets the compiler warn when a new case has no name here.
    return {};
}

// Compares the name with rawValue() of each entry in kAllDrainSeverities, so "High" does not match
// "high". A new case must be added to that array too, or it could be written but never read back.
std::optional<DrainSeverity> drainSeverityFromRawValue(QStringView name) {
    return contract::caseNamed(kAllDrainSeverities, name);
}

void PowerAssertion::writeJson(ObjectWriter& out) const {
    out.string(QStringLiteral("type"), type);
    out.string(QStringLiteral("processName"), processName);
    out.integer(QStringLiteral("pid"), pid);
}

// Reads all three members without checking in between, since a failed reader keeps its first error
// and answers neutral values. When this runs as an element of a report's list, the enclosing
// reader takes over that error.
PowerAssertion PowerAssertion::readJson(ObjectReader& in) {
    PowerAssertion assertion;
    assertion.type = in.string(u"type");
    assertion.processName = in.string(u"processName");
    assertion.pid = in.integer(u"pid");
    return assertion;
}

// Gives every new recommendation a random identity, so two runs over the same report yield items
// with different ids. QUuid writes its text in lower case, hence the conversion to upper case.
DrainRecommendation::DrainRecommendation(QString title, QString message, DrainSeverity severity)
    : id_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()), title_(std::move(title)),
      message_(std::move(message)), severity_(severity) {}

// Rebuilds an item under an id it already has, where the public constructor would draw a new one.
// Decoding relies on this to keep ids unchanged over a round trip.
DrainRecommendation DrainRecommendation::withId(QString id, QString title, QString message, DrainSeverity severity) {
    DrainRecommendation item;
    item.id_ = std::move(id);
    item.title_ = std::move(title);
    item.message_ = std::move(message);
    item.severity_ = severity;
    return item;
}

void DrainRecommendation::writeJson(ObjectWriter& out) const {
    out.string(QStringLiteral("id"), id_);
    out.string(QStringLiteral("title"), title_);
    out.string(QStringLiteral("message"), message_);
    out.string(QStringLiteral("severity"), rawValue(severity_));
}

// The id is read as plain text, not checked to be a UUID. Members are found by name, so the order
// of these reads decides only which failure is reported first.
DrainRecommendation DrainRecommendation::readJson(ObjectReader& in) {
    QString id = in.string(u"id");
    QString title = in.string(u"title");
    QString message = in.string(u"message");
    const DrainSeverity severity = in.enumeration<DrainSeverity>(u"severity", drainSeverityFromRawValue);
    return withId(std::move(id), std::move(title), std::move(message), severity);
}

// The report is built on the first call and shared by reference afterwards, so its timestamp stays
// that of the first call. Initialising a local static is thread-safe, and the scheduler is not
// asked before someone needs the value.
const PowerDrainReport& PowerDrainReport::empty() {
    static const PowerDrainReport report = [] {
        PowerDrainReport value;
        value.expectedDrainRateWatts = 8.0;
        value.timestamp = platform::Scheduler::shared().wallNow();
        return value;
    }();
    return report;
}

// Encoding fails when a figure is infinite or not a number, and the caller then gets a null
// string. The reason is dropped here; call encode() with an error pointer to see it.
QString PowerDrainReport::jsonString() const {
    const auto text = contract::json::encode(*this);
    return text ? QString::fromUtf8(*text) : QString();
}

// Malformed text, a top level that is not an object, a missing member and an unknown severity name
// all give the same empty result, without a reason.
std::optional<PowerDrainReport> PowerDrainReport::fromJSON(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    return contract::json::decode<PowerDrainReport>(text.toUtf8());
}

// The keys must match those in readJson exactly, as a missing member fails the reading. The
// timestamp is written to the whole second, so a fraction of a second does not survive a round
// trip.
void PowerDrainReport::writeJson(ObjectWriter& out) const {
    out.number(QStringLiteral("drainRateWatts"), drainRateWatts);
    out.number(QStringLiteral("drainRatePercentPerHour"), drainRatePercentPerHour);
    out.number(QStringLiteral("expectedDrainRateWatts"), expectedDrainRateWatts);
    out.integer(QStringLiteral("displayOnMinutes"), displayOnMinutes);
    out.integer(QStringLiteral("sleepPreventionCount"), sleepPreventionCount);
    out.records(QStringLiteral("assertions"), assertions);
    out.string(QStringLiteral("severity"), rawValue(severity));
    out.records(QStringLiteral("recommendations"), recommendations);
    out.date(QStringLiteral("timestamp"), timestamp, DateForm::Iso8601);
}

PowerDrainReport PowerDrainReport::readJson(ObjectReader& in) {
    PowerDrainReport report;
    report.drainRateWatts = in.number(u"drainRateWatts");
    report.drainRatePercentPerHour = in.number(u"drainRatePercentPerHour");
    report.expectedDrainRateWatts = in.number(u"expectedDrainRateWatts");
    report.displayOnMinutes = in.integer(u"displayOnMinutes");
    report.sleepPreventionCount = in.integer(u"sleepPreventionCount");
    // One bad element fails the whole report, not just its own entry; the same holds for the
    // recommendations below.
    report.assertions = in.records<PowerAssertion>(u"assertions");
    // The severity is taken as stored and not computed again from the figures beside it.
    report.severity = in.enumeration<DrainSeverity>(u"severity", drainSeverityFromRawValue);
    report.recommendations = in.records<DrainRecommendation>(u"recommendations");
    report.timestamp = in.date(u"timestamp", DateForm::Iso8601);
    return report;
}

namespace {

const QString kPreventIdleSleep = QStringLiteral("PreventUserIdleSystemSleep");
const QString kNoDisplaySleep = QStringLiteral("NoDisplaySleepAssertion");

// Comparisons are strict, so a figure that is not a number scores nothing.
int drawPoints(double watts, double expectedWatts) {
    // The fixed bands come first, so the expected draw matters only up to 20 W. With 8 W expected
    // the last threshold is 10.4 W: 11 W scores 1 and 10 W scores 0. With 30 W expected, 25 W
    // still scores 2.
    if (watts > 50)
        return 4;
    if (watts > 35)
        return 3;
    if (watts > 20)
        return 2;
    if (watts > 1.3 * expectedWatts)
        return 1;
    return 0;
}

// Each limit belongs to the band below it: 120 minutes score 0, 121 score 1, 360 score 2 and 361
// score 3.
int displayPoints(qint64 minutes) {
    if (minutes > 360)
        return 3;
    if (minutes > 180)
        return 2;
    if (minutes > 120)
        return 1;
    return 0;
}

// One or two preventers score 1, and three or more jump straight to 3, the same count at which the
// advice switches to its wording for several apps.
int sleepPreventionPoints(qint64 count) {
    if (count >= 3)
        return 3;
    if (count >= 1)
        return 1;
    return 0;
}

QString wholeFigure(double value) {
    return platform::fixedDecimal(value, 0);
}

} // namespace

DrainSeverity PowerDrainEngine::computeSeverity(double drainRateWatts, double expectedDrainRateWatts,
                                                qint64 displayOnMinutes, qint64 sleepPreventionCount) {
    // The sum runs from 0 to 10. For example 36 W (3), 130 minutes (1) and one preventer (1) make
    // 5, which is critical. No single part exceeds 4, so one cause alone reaches high at most.
    const int score = drawPoints(drainRateWatts, expectedDrainRateWatts) + displayPoints(displayOnMinutes) +
                      sleepPreventionPoints(sleepPreventionCount);
    if (score >= 5)
        return DrainSeverity::critical;
    if (score >= 3)
        return DrainSeverity::high;
    if (score >= 1)
        return DrainSeverity::elevated;
    return DrainSeverity::normal;
}

// The whole name must match, including case, unlike the looser search for video players below.
bool PowerDrainEngine::isSystemDaemon(const QString& processName) {
    static const QStringList daemons{
        QStringLiteral("powerd"),       QStringLiteral("bluetoothd"),  QStringLiteral("mds_stores"),
        QStringLiteral("WindowServer"), QStringLiteral("cloudd"),      QStringLiteral("nsurlsessiond"),
        QStringLiteral("sharingd"),     QStringLiteral("studentd"),    QStringLiteral("storagekitd"),
        QStringLiteral("coreaudiod"),   QStringLiteral("PowerUIAgent")};
    return daemons.contains(processName, Qt::CaseSensitive);
}

// Picks by list order, not by any measure of use. A daemon is passed over as long as an ordinary
// process follows: powerd then Backup gives Backup, while powerd then coreaudiod gives powerd.
std::optional<QString> PowerDrainEngine::topSleepPreventingProcess(const std::vector<PowerAssertion>& assertions) {
    const PowerAssertion* firstPreventer = nullptr;
    for (const PowerAssertion& assertion : assertions) {
        if (assertion.type != kPreventIdleSleep)
            continue;
        if (!isSystemDaemon(assertion.processName))
            return assertion.processName;
        // The pointer refers into the caller's vector, which does not change during the loop, so
        // the name is copied only on return.
        if (!firstPreventer)
            firstPreventer = &assertion;
    }
    // Only system daemons keep the Mac awake: name the first of them.
    if (firstPreventer)
        return firstPreventer->processName;
    return std::nullopt;
}

// A player is recognised by a part of the process name in either case, so "vlc-helper" counts as
// VLC. The full process name is returned, not the entry that matched.
std::optional<QString> PowerDrainEngine::videoPlaybackProcess(const std::vector<PowerAssertion>& assertions) {
    static const QStringList players{
        QStringLiteral("Safari"),    QStringLiteral("Chrome"),  QStringLiteral("Edge"),
        QStringLiteral("Firefox"),   QStringLiteral("Brave"),   QStringLiteral("Opera"),
        QStringLiteral("QuickTime"), QStringLiteral("IINA"),    QStringLiteral("VLC"),
        QStringLiteral("YouTube"),   QStringLiteral("Netflix"), QStringLiteral("Prime Video")};
    for (const PowerAssertion& assertion : assertions) {
        if (assertion.type != kNoDisplaySleep)
            continue;
        // Only the first display assertion is judged.
        for (const QString& player : players) {
            if (assertion.processName.contains(player, Qt::CaseInsensitive))
                return assertion.processName;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Runs five independent checks in a fixed order: draw, display, sleep prevention, video and
// depletion rate. Each adds at most one item, so the list holds none to five. The report's own
// severity is not consulted, and the items carry severities of their own.
std::vector<DrainRecommendation> PowerDrainEngine::generateDrainInsights(const PowerDrainReport& report) {
    std::vector<DrainRecommendation> items;

    const double watts = report.drainRateWatts;
    const double expected = report.expectedDrainRateWatts;
    if (watts > 50) {
        items.emplace_back(QStringLiteral("Critical Power Draw"),
                           QStringLiteral("System drawing %1W — well above normal (~%2W). Check Activity Monitor "
                                          "for high-energy processes and close unnecessary apps.")
                               .arg(wholeFigure(watts), wholeFigure(expected)),
                           DrainSeverity::critical);
    } else if (watts > 35) {
        items.emplace_back(QStringLiteral("High Power Draw"),
                           QStringLiteral("Drawing %1W vs. expected ~%2W. Consider closing power-hungry apps to "
                                          "extend remaining battery life.")
                               .arg(wholeFigure(watts), wholeFigure(expected)),
                           DrainSeverity::high);
    } else if (watts > 20 && watts > 1.5 * expected) {
        // Both limits must be passed. With 8 W expected, 1.5 times that is 12 W and the 20 W limit
        // decides; with 16 W expected the limit becomes 24 W, so 22 W adds no item although
        // drawPoints gives it 2 points.
        items.emplace_back(QStringLiteral("Elevated Power Draw"),
                           QStringLiteral("Current drain (%1W) is above your typical baseline (%2W). Check for "
                                          "unintended background activity.")
                               .arg(wholeFigure(watts), wholeFigure(expected)),
                           DrainSeverity::elevated);
    }

    const qint64 minutes = report.displayOnMinutes;
    // Whole hours, rounded down: 400 minutes show as 6 and 181 minutes as 3. Times from 121 to 180
    // minutes add to the severity score but bring no item here.
    const qint64 hours = minutes / 60;
    if (minutes > 360) {
        items.emplace_back(QStringLiteral("Extended Display On-Time"),
                           QStringLiteral("Display has been continuously on for %1 hours. Dimming or briefly closing "
                                          "the lid reduces power draw by ~50% on Apple Silicon.")
                               .arg(hours),
                           DrainSeverity::high);
    } else if (minutes > 180) {
        items.emplace_back(QStringLiteral("Display On for %1h+").arg(hours),
                           QStringLiteral("The display is a major power consumer. Lower brightness or enable "
                                          "auto-brightness to extend battery life."),
                           DrainSeverity::elevated);
    }

    if (const auto preventer = topSleepPreventingProcess(report.assertions)) {
        // The count chooses the wording while the names come from the assertions, two separate
        // fields that whoever fills the report must keep in step. Without a matching assertion
        // there is no item, whatever the count says.
        if (report.sleepPreventionCount < 3) {
            items.emplace_back(QStringLiteral("Sleep Prevented by %1").arg(*preventer),
                               QStringLiteral("%1 is preventing your Mac from sleeping. If not actively needed, close "
                                              "or pause it to save power.")
                                   .arg(*preventer),
                               DrainSeverity::elevated);
        } else {
            QStringList holders;
            for (const PowerAssertion& assertion : report.assertions) {
                if (assertion.type == kPreventIdleSleep)
                    holders.append(assertion.processName);
            }
            // The number is filled in before the names, so a process name that happens to contain
            // a place marker is not itself expanded.
            items.emplace_back(QStringLiteral("Multiple Apps Blocking Sleep"),
                               QStringLiteral("%1 apps are preventing system sleep (%2). Closing unused apps reduces "
                                              "unnecessary battery drain.")
                                   .arg(report.sleepPreventionCount)
                                   .arg(holders.join(QStringLiteral(", "))),
                               DrainSeverity::high);
        }
    }

    if (const auto player = videoPlaybackProcess(report.assertions)) {
        items.emplace_back(QStringLiteral("Video Playback Draining Battery"),
                           QStringLiteral("%1 is keeping the display awake with video. Video decode + display can "
                                          "draw 15–25W. Pause playback or switch to audio-only when on battery.")
                               .arg(*player),
                           DrainSeverity::elevated);
    }

    const double rate = report.drainRatePercentPerHour;
    if (rate > 40) {
        // The minutes a full battery would last at this rate.
        const auto minutesLeft = static_cast<qint64>(60.0 / rate * 100.0);
        items.emplace_back(QStringLiteral("Rapid Battery Depletion"),
                           QStringLiteral("Draining at ~%1%/hr — estimated %2 min remaining. Reduce load or connect "
                                          "to power to avoid deep discharge damage.")
                               .arg(wholeFigure(rate))
                               .arg(minutesLeft),
                           DrainSeverity::critical);
    } else if (rate > 25) {
        items.emplace_back(QStringLiteral("Fast Battery Drain"),
                           QStringLiteral("Battery depleting at ~%1%/hr. Close unused apps or reduce screen brightness "
                                          "to slow the drain.")
                               .arg(wholeFigure(rate)),
                           DrainSeverity::high);
    }
    return items;
}
