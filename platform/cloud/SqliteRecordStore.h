#pragma once

#include "platform/cloud/RecordStore.h"

#include <chrono>

namespace platform::cloud {

// The embedded backend: one SQLite file that every simulated Mac of the machine opens, in WAL mode
// with a busy timeout, a transaction for each save. The push is a watch on the file: a commit by
// another client wakes the listener, which then reads what changed; nothing runs while nobody listens.
// After a push, commits wait for the rest of `kSqlitePushSettle` and then make one push together.
Result<std::unique_ptr<RecordStore>> openSqliteStore(const StoreSettings& settings);

inline constexpr std::chrono::milliseconds kSqlitePushSettle{1000};

} // namespace platform::cloud
