#pragma once

#include <QString>

#include <optional>

namespace platform::identity {

// A code-signing requirement of exactly three clauses, in the platform's requirement language:
//
//   anchor apple generic and identifier "app.brenmoralix.ostrelle" and certificate leaf[subject.OU] = "TEAMID"
//
// "anchor apple generic" stands for our trust anchor: the signing certificate must chain to it.
// Any other clause, order or form is refused, so a requirement can never be weaker than it reads.
struct Requirement {
    QString identifier;
    QString teamIdentifier;

    // Parses the text; nullopt (with the reason) for anything but the three clauses above.
    static std::optional<Requirement> parse(const QString& text, QString* error = nullptr);
    // The requirement's text, as parse() reads it.
    QString text() const;
    // The requirement for `identifier` signed by this build's team (the BRX_TEAM_ID build setting).
    static Requirement forIdentifier(const QString& identifier);

    bool operator==(const Requirement&) const = default;
};

// The team identifier this build signs with.
QString buildTeamIdentifier();

} // namespace platform::identity
