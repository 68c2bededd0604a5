#pragma once

#include "platform/cloud/RecordStore.h"

namespace platform::cloud {

// The server backend: PostgreSQL through libpq. Each user's Macs connect as that user's role; row
// security lets a role read and write only its own rows. Change tags and tokens come from the
// account's counter row in the database, the push from LISTEN/NOTIFY on the account's channel.
Result<std::unique_ptr<RecordStore>> openPostgresStore(const StoreSettings& settings);

// Makes the tables, their row security and the group role "brx_users" whose members may use them.
// Run once by the database's owner; running it again changes nothing.
Result<Done> installPostgresSchema(const QString& location, const QString& password = {});

} // namespace platform::cloud
