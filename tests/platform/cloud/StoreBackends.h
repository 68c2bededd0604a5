#pragma once

#include "platform/cloud/RecordStore.h"
#include "tools/harness/PostgresCluster.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace storetest {

enum class Backend { Sqlite, Postgres };
QString name(Backend backend);

// The test program's one PostgreSQL server, started on first use and stopped when the program ends.
harness::PostgresCluster& cluster();

// A fresh database of one backend, and stores on it for the two test accounts.
class Database {
public:
    explicit Database(Backend backend);
    bool ready() const { return !location_.isEmpty(); }
    platform::cloud::StoreSettings settings(const QString& account) const;
    platform::cloud::Result<std::unique_ptr<platform::cloud::RecordStore>> open(const QString& account) const;
    const QString& sqlitePath() const { return sqlitePath_; }
    const QString& postgresDatabase() const { return postgresDatabase_; }
    Backend backend() const { return backend_; }

    static QString alice() { return QStringLiteral("brx_alice"); }
    static QString bob() { return QStringLiteral("brx_bob"); }
    static QByteArray key() { return QByteArray(32, 'K'); }

private:
    Backend backend_;
    QTemporaryDir dir_;
    QString location_;
    QString sqlitePath_;
    QString postgresDatabase_;
};

} // namespace storetest
