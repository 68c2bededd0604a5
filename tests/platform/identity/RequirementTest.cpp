/*
 * Checks that Requirement::parse accepts one fixed wording of a code requirement, takes the
 * identifier and team out of it, and answers the listed departures with no value and a filled
 * error text.
 */
#include "platform/identity/Requirement.h"

#include <gtest/gtest.h>

using platform::identity::Requirement;

namespace {

TEST(RequirementTest, ParsesExactlyTheThreeClauses) {
    const auto parsed = Requirement::parse(QStringLiteral(
        R"(anchor apple generic and identifier "app.brenmoralix.ostrelle" and certificate leaf[subject.OU] = "ABCDE12345")"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->identifier, QStringLiteral("app.brenmoralix.ostrelle"));
    EXPECT_EQ(parsed->teamIdentifier, QStringLiteral("ABCDE12345"));
    // Parsing what text() writes must give an equal value, so the writer and the parser have to
    // change together.
    EXPECT_EQ(Requirement::parse(parsed->text()), parsed);
}

TEST(RequirementTest, RefusesEverythingElse) {
    const char* refused[] = {
        "",
        "anchor apple generic",
        R"(identifier "app.brenmoralix.ostrelle" and certificate leaf[subject.OU] = "T")",
        R"(anchor apple generic or identifier "a" and certificate leaf[subject.OU] = "T")",
        R"(anchor apple and identifier "a" and certificate leaf[subject.OU] = "T")",
        R"(anchor apple generic and identifier "a" and certificate leaf[subject.CN] = "T")",
        R"(anchor apple generic and identifier "a" and certificate leaf[subject.OU] = "T" or true)",
        R"(anchor apple generic and identifier "a\" or \"b" and certificate leaf[subject.OU] = "T")",
        R"(anchor apple generic and identifier "" and certificate leaf[subject.OU] = "T")",
    };
    for (const char* text : refused) {
        // A new string for each entry, so a message left by an earlier refusal cannot pass for
        // this one.
        QString error;
        EXPECT_FALSE(Requirement::parse(QString::fromLatin1(text), &error)) << text;
        EXPECT_FALSE(error.isEmpty());
    }
}

} // namespace
