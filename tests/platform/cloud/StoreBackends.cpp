/*
 * Gives store tests a database of their own on either backend. A Database settles its location
 * once, while it is built: a file path in its temporary folder for SQLite, or a database created
 * on the shared PostgreSQL server. If that fails, the location stays empty and ready() is false;
 * otherwise open() passes what settings() builds to openStore().
 */
#include "tests/platform/cloud/StoreBackends.h"

#include <gtest/gtest.h>

namespace storetest {

QString name(Backend backend) {
    return backend == Backend::Sqlite ? QStringLiteral("Sqlite") : QStringLiteral("Postgres");
}

namespace {

class ClusterEnvironment final : public ::testing::Environment {
public:
    void TearDown() override { cluster().stop(); }
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

} // namespace

harness::PostgresCluster& cluster() {
    static harness::PostgresCluster instance;
    // As a static, this tries the start a single time, while a failed start is reported again on
    // each call.
    static const bool started = instance.start();
    if (!started)
        ADD_FAILURE() << "the test's PostgreSQL server did not start: " << instance.error().toStdString();
    return instance;
}

Database::Database(Backend backend) : backend_(backend) {
    if (backend == Backend::Sqlite) {
        sqlitePath_ = dir_.filePath(QStringLiteral("records.sqlite"));
        location_ = sqlitePath_;
        return;
    }
    if (!cluster().isRunning())
        return;
    postgresDatabase_ = cluster().createDatabase();
    if (postgresDatabase_.isEmpty())
        ADD_FAILURE() << cluster().error().toStdString();
    else
        location_ = postgresDatabase_;
}

platform::cloud::StoreSettings Database::settings(const QString& account) const {
    platform::cloud::StoreSettings settings;
    settings.encryptionKey = key();
    if (backend_ == Backend::Sqlite) {
        settings.location = sqlitePath_;
        settings.account = account;
    } else {
        // For PostgreSQL the account travels inside the URI, so settings.account is left at its
        // default.
        settings.location = cluster().uri(postgresDatabase_, account);
    }
    return settings;
}

platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>> Database::open(const QString& account) const {
    return platform::cloud::openStore(settings(account));
}

} // namespace storetest
