#pragma once

#include "platform/cloud/RecordStore.h"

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

// Runs the schema on the database at `location`, as its owner.
Result<Done> installPostgresSchema(const QString& location, const QString& password = {});

} // namespace platform::cloud
