#include "platform/cloud/PostgresClientLibrary.h"

#include <gtest/gtest.h>

namespace {

using platform::cloud::loadPostgresClientLibrary;

// The program does not link PostgreSQL's client: each case loads a library by name, as the store's
// first open does.
TEST(PostgresClientLibraryTest, TheClientLibraryLoadsWithEveryCallTheStoreMakes) {
    QString problem;
    const auto library = loadPostgresClientLibrary("libpq.so.5", &problem);
    ASSERT_TRUE(library) << problem.toStdString();
    EXPECT_TRUE(problem.isEmpty());
    EXPECT_NE(library->PQconnectdbParams, nullptr);
    EXPECT_NE(library->PQcmdTuples, nullptr);
    // A call through it: the library's own parser reads a connection string.
    char* error = nullptr;
    PQconninfoOption* options = library->PQconninfoParse("host=db.example dbname=records", &error);
    ASSERT_NE(options, nullptr);
    library->PQconninfoFree(options);
}

TEST(PostgresClientLibraryTest, ALibraryThatCannotBeLoadedSaysWhy) {
    struct Case {
        const char* soname;
        const char* reason;
    };
    for (const auto& [soname, reason] : {Case{"libbrx-no-such-client.so.5", "libbrx-no-such-client.so.5"},
                                         Case{"libc.so.6", "libc.so.6 has no PQbackendPID, PQclear, PQcmdTuples"}}) {
        QString problem;
        EXPECT_FALSE(loadPostgresClientLibrary(soname, &problem)) << soname;
        EXPECT_TRUE(problem.contains(QLatin1String(reason))) << problem.toStdString();
    }
}

} // namespace
