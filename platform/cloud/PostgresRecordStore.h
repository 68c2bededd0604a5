#pragma once

#include "platform/cloud/RecordStore.h"

#include <QByteArray>
#include <QString>

namespace platform::cloud {

// The server backend: PostgreSQL through libpq. Each user's Macs connect as that user's role; row
// security lets a role read and write only its own rows. Change tags and tokens come from the
// account's counter row in the database, the push from LISTEN/NOTIFY on the account's channel.
Result<std::unique_ptr<RecordStore>> openPostgresStore(const StoreSettings& settings);

// The store's schema on the server: the text of postgres-schema.sql, which the database's owner may
// also run with psql. It makes the tables, their row security, the group role "brx_users" whose
// members may use them and the server's settings; run again, it brings an older schema to the
// current version and leaves the records as they are.
QByteArray postgresSchema();

// The account's notice channel, named by a keyed hash under the account's key: only the account's
// own Macs can name it, so no other role of the server can listen to it (and learn when the
// account's Macs save) or notify it (and make every Mac fetch). The role is in the hash too, so two
// roles that were given one key still hear only their own account.
QString postgresPushChannel(const QByteArray& accountKey, const QString& account);

// Runs the schema on the database at `location`, as its owner.
Result<Done> installPostgresSchema(const QString& location, const QString& password = {});

} // namespace platform::cloud
