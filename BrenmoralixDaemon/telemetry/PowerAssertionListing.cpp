/*
 * Reads the text of a power assertion listing into a list of holders and a verdict on how whole
 * the text is. parse() first collects the entries that name a process, then adds system-wide types
 * that no process entry accounts for. The order matters, because the second pass checks its types
 * against what the first one found. The two headings decide between a complete and a truncated
 * listing, and text with neither heading nor a usable line is marked unrecognised.
 */
#include "BrenmoralixDaemon/telemetry/PowerAssertionListing.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace telemetry {
namespace {

const QString kSystemWideHeader = QStringLiteral("Assertion status system-wide:");
const QString kPerProcessHeader = QStringLiteral("Listed by owning process:");
const QString kSystemHolder = QStringLiteral("system");

// An optional sign, then ASCII digits only, within the 64-bit range.
std::optional<qint64> decimalInteger(QStringView text) {
    if (text.isEmpty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == u'+' || text.front() == u'-') {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    // A sign on its own is no number.
    if (text.isEmpty())
        return std::nullopt;
    // Accumulated as a negative number so that the most negative value fits.
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        // Tests before multiplying, since signed overflow is undefined. At -922337203685477580 a
        // further 8 is accepted and gives exactly the minimum, while a 9 raises the limit to
        // -922337203685477579 and is refused.
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart in 64 bits, so without a minus sign it is out of
        // range.
        if (value == std::numeric_limits<qint64>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

bool hasId(const std::vector<PowerAssertion>& list, const QString& id) {
    return std::any_of(list.begin(), list.end(), [&](const PowerAssertion& a) { return a.id() == id; });
}

bool hasType(const std::vector<PowerAssertion>& list, const QString& type) {
    return std::any_of(list.begin(), list.end(), [&](const PowerAssertion& a) { return a.type == type; });
}

// A line such as "pid 123(app): [0x1a] 00:01:23 NoIdleSleepAssertion named:" yields 123, app and
// the type. The time is a group too, which is why the type is group 4.
const QRegularExpression& perProcessPattern() {
    // pid, process name, held time (not used), type.
    static const QRegularExpression pattern(
        QStringLiteral(R"(pid\s+(\d+)\(([^)\n]+)\):\s+\[0x[0-9A-Fa-f]+\]\s+(\d+:\d\d:\d\d)\s+(\w+)\s+named:)"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// The multiline option lets ^ and $ match at each line; without it they would anchor to the whole
// text.
const QRegularExpression& systemWidePattern() {
    static const QRegularExpression pattern(QStringLiteral(R"(^\s{3}(\w+)\s+(\d+)$)"),
                                            QRegularExpression::MultilineOption |
                                                QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

} // namespace

bool isCountedSystemWideType(const QString& type) {
    static const std::array<QString, 5> types = {
        QStringLiteral("PreventUserIdleSystemSleep"), QStringLiteral("NoDisplaySleepAssertion"),
        QStringLiteral("NetworkClientActive"), QStringLiteral("PreventUserIdleDisplaySleep"),
        QStringLiteral("NoIdleSleepAssertion")};
    return std::find(types.begin(), types.end(), type) != types.end();
}

AssertionListing AssertionListing::parse(const QString& text) {
    AssertionListing listing;
    if (text.trimmed().isEmpty())
        return listing;
    const bool systemWide = text.contains(kSystemWideHeader);
    const bool perProcess = text.contains(kPerProcessHeader);
    // Provisional when both headings are missing: the check at the end may still change it to
    // unrecognised.
    listing.shape = systemWide && perProcess ? Shape::complete : Shape::truncated;

    auto& found = listing.assertions;
    if (perProcessPattern().isValid()) {
        for (auto it = perProcessPattern().globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (match.lastCapturedIndex() < 4)
                continue;
            // With Unicode properties on, \d also matches digits of other scripts;
            // decimalInteger() refuses those, and numbers too large, and the entry is skipped.
            const std::optional<qint64> pid = decimalInteger(match.capturedView(1));
            const QString processName = match.captured(2);
            const QString type = match.captured(4);
            if (!pid || type.isEmpty())
                continue;
            PowerAssertion assertion{type, processName, *pid};
            // The first entry with a given id wins; repeats are dropped.
            if (!hasId(found, assertion.id()))
                found.push_back(std::move(assertion));
        }
    }
    if (systemWidePattern().isValid()) {
        for (auto it = systemWidePattern().globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch match = it.next();
            if (match.lastCapturedIndex() < 2)
                continue;
            const QString type = match.captured(1);
            const std::optional<qint64> count = decimalInteger(match.capturedView(2));
            // A type already held by a listed process is not added again under the system.
            // Otherwise a count of 3 still makes a single entry, with pid 0.
            if (!count || *count < 1 || !isCountedSystemWideType(type) || hasType(found, type))
                continue;
            found.push_back(PowerAssertion{type, kSystemHolder, 0});
        }
    }
    // Without either heading and without a single line of the tool's form, it is not its listing.
    if (!systemWide && !perProcess && found.empty())
        listing.shape = Shape::unrecognised;
    return listing;
}

} // namespace telemetry
