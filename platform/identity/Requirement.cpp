/*
 * Turns requirement text into an identifier and a team identifier and back: text() writes the
 * spelling parse() accepts, so values made of the pattern's characters survive the round trip.
 */
#include "platform/identity/Requirement.h"

#include <QRegularExpression>

namespace platform::identity {
namespace {

// Identifiers and team identifiers are plain reverse-DNS names and alphanumerics: nothing that
// could need quoting inside the requirement text.
const QRegularExpression& requirementPattern() {
    // Spacing may vary, but ^ and $ leave no room for a fourth clause.
    static const char* const text =
        R"re(^\s*anchor\s+apple\s+generic\s+and\s+identifier\s+"([A-Za-z0-9.\-]+)"\s+and\s+)re"
        R"re(certificate\s+leaf\[subject\.OU\]\s*=\s*"([A-Za-z0-9]+)"\s*$)re";
    static const QRegularExpression pattern(QString::fromLatin1(text));
    return pattern;
}

} // namespace

std::optional<Requirement> Requirement::parse(const QString& text, QString* error) {
    const QRegularExpressionMatch match = requirementPattern().match(text);
    if (!match.hasMatch()) {
        if (error)
            *error = QStringLiteral("unsupported requirement: %1").arg(text);
        return std::nullopt;
    }
    // Neither capture can be empty, as both groups need at least one character.
    return Requirement{match.captured(1), match.captured(2)};
}

QString Requirement::text() const {
    // Both values go in by one arg() call, so a "%2" inside the identifier is not replaced.
    return QStringLiteral(R"(anchor apple generic and identifier "%1" and certificate leaf[subject.OU] = "%2")")
        .arg(identifier, teamIdentifier);
}

Requirement Requirement::forIdentifier(const QString& identifier) {
    return Requirement{identifier, buildTeamIdentifier()};
}

QString buildTeamIdentifier() {
    return QStringLiteral(BRX_TEAM_ID);
}

} // namespace platform::identity
