#include "platform/cloud/SqliteRecordStore.h"

#include "platform/cloud/SqlRecordStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>

#include <sqlite3.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::cloud {
namespace {

using sql::Param;
using sql::Rows;

Error sqliteError(sqlite3* db, int code, const QString& path) {
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(code));
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Error{ErrorCode::ZoneBusy, QStringLiteral("The database is busy: %1").arg(message), 1.0};
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
        return Error{ErrorCode::PermissionFailure,
                     QStringLiteral("The database file %1 cannot be written: %2").arg(path, message), std::nullopt};
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Error{ErrorCode::BadDatabase,
                     QStringLiteral("The file %1 is not a usable SQLite database: %2").arg(path, message),
                     std::nullopt};
    default:
        return Error{ErrorCode::InternalError, QStringLiteral("SQLite: %1").arg(message), std::nullopt};
    }
}

struct Handle {
    sqlite3* db = nullptr;
    ~Handle() {
        if (db)
            sqlite3_close_v2(db);
    }
};

class SqliteSession final : public sql::Session {
public:
    SqliteSession(sqlite3* db, QString path) : db_(db), path_(std::move(path)) {}
    ~SqliteSession() override {
        for (sqlite3_stmt* statement : prepared_)
            sqlite3_finalize(statement);
    }
    SqliteSession(const SqliteSession&) = delete;
    SqliteSession& operator=(const SqliteSession&) = delete;

    Result<Rows> query(const QString& statement, const std::vector<Param>& params) override {
        Rows rows;
        if (auto done = run(statement, params, &rows); !done.ok())
            return done.error();
        return rows;
    }

    Result<std::int64_t> execute(const QString& statement, const std::vector<Param>& params) override {
        if (auto done = run(statement, params, nullptr); !done.ok())
            return done.error();
        return std::int64_t(sqlite3_changes64(db_));
    }

    Result<Done> beginWrite() override { return exec(QStringLiteral("BEGIN IMMEDIATE")); }
    Result<Done> commit() override {
        auto done = exec(QStringLiteral("COMMIT"));
        if (!done.ok())
            rollback();
        return done;
    }
    void rollback() override {
        if (!sqlite3_get_autocommit(db_))
            exec(QStringLiteral("ROLLBACK"));
    }

    Result<Done> exec(const QString& statement) { return run(statement, {}, nullptr); }

private:
    // Runs one statement to its end; its rows go to `rows` when given.
    Result<Done> run(const QString& statement, const std::vector<Param>& params, Rows* rows) {
        // The store asks the same few statements again and again: each is compiled once per
        // connection and kept, which saves most of a small save's work.
        sqlite3_stmt* raw = prepared_.value(statement);
        int rc = SQLITE_OK;
        if (!raw) {
            const QByteArray text = statement.toUtf8();
            rc = sqlite3_prepare_v3(db_, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
            if (rc != SQLITE_OK)
                return sqliteError(db_, rc, path_);
            prepared_.insert(statement, raw);
        }
        // Reset whatever the way out, so that a kept statement holds no read open on the file. Its
        // values stay bound until the next run binds every one of them again.
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> done(raw, sqlite3_reset);
        for (size_t i = 0; i < params.size(); ++i) {
            const int index = int(i) + 1;
            if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
                sqlite3_bind_int64(raw, index, *n);
            } else if (const auto* s = std::get_if<QString>(&params[i])) {
                const QByteArray utf8 = s->toUtf8();
                sqlite3_bind_text(raw, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            } else if (const auto* utf8 = std::get_if<QByteArray>(&params[i])) {
                sqlite3_bind_text(raw, index, utf8->constData(), int(utf8->size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(raw, index);
            }
        }
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            if (!rows)
                continue;
            sql::Row row;
            const int columns = sqlite3_column_count(raw);
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
                    row.emplace_back(std::nullopt);
                } else {
                    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
                    row.emplace_back(QString::fromUtf8(data, sqlite3_column_bytes(raw, c)));
                }
            }
            rows->push_back(std::move(row));
        }
        if (rc != SQLITE_DONE)
            return sqliteError(db_, rc, path_);
        return Done{};
    }

    sqlite3* db_;
    QString path_;
    QHash<QString, sqlite3_stmt*> prepared_;
};

// Each write inside a save's transaction keeps a statement journal (the pages it changed, to undo
// that statement alone). By default the journal's memory comes in blocks as large as the point
// where it would move to a temporary file, 64 KiB: three writes per save took three such blocks and
// gave them back, and the C library returned the top of the heap to the system and faulted it back
// in each time, which cost more than the save's own work. Our statements change a few pages each,
// so their journals stay in memory, in small blocks. This applies only if it comes before the
// process's first SQLite connection; otherwise SQLite refuses it and the default stays.
void configureSqliteOnce() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1); });
}

Result<std::unique_ptr<Handle>> openHandle(const QString& path, int flags, int busyTimeoutMs) {
    configureSqliteOnce();
    auto handle = std::make_unique<Handle>();
    // A store and a push listener are each used by one thread at a time, so the connection takes
    // no lock of its own around every call.
    const int rc =
        sqlite3_open_v2(QFile::encodeName(path).constData(), &handle->db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return sqliteError(handle->db, rc, path);
    sqlite3_busy_timeout(handle->db, busyTimeoutMs);
    return handle;
}

// The push: an inotify watch on the database's folder. A commit of any client writes the WAL file;
// the listener then asks for changes of this account newer than it has seen, made by other clients.
class SqlitePushListener final : public PushListener {
public:
    SqlitePushListener(std::unique_ptr<Handle> handle, QString path, QString account, QString clientID, int inotifyFd,
                       int stopFd, PushHandler onPush)
        : handle_(std::move(handle)), session_(handle_->db, path), path_(std::move(path)), account_(std::move(account)),
          clientID_(std::move(clientID)), inotifyFd_(inotifyFd), stopFd_(stopFd), onPush_(std::move(onPush)) {
        lastSeen_ = newestChange().value_or(0);
        thread_ = std::thread([this] { run(); });
    }
    ~SqlitePushListener() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
        thread_.join();
        ::close(inotifyFd_);
        ::close(stopFd_);
    }

private:
    std::optional<std::int64_t> newestChange() {
        auto rows =
            session_.query(QStringLiteral("SELECT COALESCE(MAX(seq), 0) FROM brx_records WHERE owner = ?"), {account_});
        if (!rows.ok() || rows.value().empty())
            return std::nullopt;
        return rows.value()[0][0].value_or(QStringLiteral("0")).toLongLong();
    }

    // Reads what changed since the last look; false when nothing did (yet). A change of another
    // client, while the account is subscribed, is owed a push.
    bool check() {
        auto rows = session_.query(QStringLiteral("SELECT seq, origin FROM brx_records WHERE owner = ? AND seq > ?"),
                                   {account_, lastSeen_});
        if (!rows.ok() || rows.value().empty())
            return false;
        bool fromOthers = false;
        for (const auto& row : rows.value()) {
            lastSeen_ = std::max<std::int64_t>(lastSeen_, row[0].value_or(QStringLiteral("0")).toLongLong());
            fromOthers = fromOthers || row[1].value_or(QString()) != clientID_;
        }
        if (!fromOthers)
            return true;
        auto subscribed =
            session_.query(QStringLiteral("SELECT 1 FROM brx_subscriptions WHERE owner = ? LIMIT 1"), {account_});
        if (subscribed.ok() && !subscribed.value().empty())
            pushOwed_ = true;
        return true;
    }

    // The push owed, unless the last one went less than a settle time ago (or `settled`: the listener
    // waited for the rest of it).
    void pushIfDue(bool settled = false) {
        const auto now = std::chrono::steady_clock::now();
        if (!pushOwed_ || (!settled && lastPush_ && now - *lastPush_ < kSqlitePushSettle))
            return;
        pushOwed_ = false;
        lastPush_ = now;
        onPush_(Push{lastSeen_, {}});
    }

    // Reads every event waiting on the watch without blocking; true when one concerns the database.
    bool drainEvents(const QByteArray& base) {
        alignas(inotify_event) std::array<char, 4096> buffer{};
        bool relevant = false;
        for (;;) {
            const ssize_t length = ::read(inotifyFd_, buffer.data(), buffer.size());
            if (length <= 0)
                return relevant;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                const QByteArray name = event->len ? QByteArray(event->name) : QByteArray();
                relevant = relevant || name == base || name == base + "-wal";
                offset += ssize_t(sizeof(inotify_event)) + event->len;
            }
        }
    }

    // Waits for the stop signal alone, at most `timeoutMs` (-1: for ever, with the watch as well);
    // false once stopped.
    bool wait(int timeoutMs) {
        std::array<pollfd, 2> fds{pollfd{stopFd_, POLLIN, 0}, pollfd{inotifyFd_, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds.data(), timeoutMs < 0 ? 2 : 1, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            return ready >= 0 && !fds[0].revents;
        }
    }

    void run() {
        const QByteArray base = QFileInfo(path_).fileName().toUtf8();
        // A commit writes the WAL file in several writes, each an event, and publishes the commit in
        // the shared index after them, which no watch sees. So the first event of a burst wakes the
        // listener, which then lets the burst settle, without waking for each write, before it
        // looks. Events that came while it settled may be a commit not published yet: it settles
        // and looks once more, and stops after a quiet look once one found the burst's change. A
        // burst whose change cannot be seen yet is looked for again a few times, briefly.
        //
        // Pushes go at most once per settle time: the first change after a quiet time pushes at once,
        // and the changes of other clients saving in turn (each of many Macs every few seconds) are
        // pushed together at the end of the settle time. Meanwhile the listener leaves the watch
        // alone, so the commits it would wake for wait in the watch's queue.
        static constexpr std::array<int, 5> kLookAgainMs{10, 40, 150, 500, 2000};
        for (;;) {
            if (!wait(-1))
                return;
            if (!drainEvents(base))
                continue;
            bool found = false;
            for (std::size_t look = 0; look < kLookAgainMs.size();) {
                if (!wait(kLookAgainMs[look]))
                    return;
                const bool more = drainEvents(base);
                found = check() || found;
                pushIfDue();
                if (found && !more)
                    break;
                look = more ? 0 : look + 1;
            }
            if (pushOwed_ && lastPush_) {
                const auto settled = *lastPush_ + kSqlitePushSettle - std::chrono::steady_clock::now();
                if (!wait(
                        int(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(settled).count()))))
                    return;
                pushIfDue(true);
            }
        }
    }

    std::unique_ptr<Handle> handle_;
    SqliteSession session_;
    QString path_;
    QString account_;
    QString clientID_;
    int inotifyFd_;
    int stopFd_;
    PushHandler onPush_;
    std::int64_t lastSeen_ = 0;
    bool pushOwed_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastPush_;
    std::thread thread_;
};

class SqliteRecordStore final : public SqlRecordStore {
public:
    SqliteRecordStore(const StoreSettings& settings, std::unique_ptr<Handle> handle)
        : SqlRecordStore(settings), path_(settings.location), busyTimeoutMs_(settings.busyTimeoutMs),
          handle_(std::move(handle)), session_(handle_->db, path_) {}

    Result<Done> open(const QString& account) {
        // A file that is not SQLite fails here, at the first read of its header.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
            if (auto done = session_.exec(QString::fromLatin1(pragma)); !done.ok())
                return done.error();
        }
        if (sqlite3_db_readonly(handle_->db, "main") == 1)
            return Error{ErrorCode::PermissionFailure, QStringLiteral("The database file %1 is read-only").arg(path_),
                         std::nullopt};
        if (auto begun = session_.beginWrite(); !begun.ok())
            return begun.error();
        const QStringList statements = schemaStatements() << kSequenceBlocksTable;
        for (const QString& statement : statements) {
            if (auto done = session_.exec(statement); !done.ok()) {
                session_.rollback();
                return done.error();
            }
        }
        auto identity = session_.query(QStringLiteral("INSERT INTO brx_meta (key, value) VALUES ('store_id', ?) "
                                                      "ON CONFLICT (key) DO NOTHING"),
                                       {QUuid::createUuid().toString(QUuid::WithoutBraces)});
        if (!identity.ok()) {
            session_.rollback();
            return identity.error();
        }
        if (auto committed = session_.commit(); !committed.ok())
            return committed.error();
        return start(session_, account);
    }

    QString backendName() const override { return QStringLiteral("sqlite"); }

    Result<std::unique_ptr<PushListener>> listen(PushHandler onPush) override {
        auto handle = openHandle(path_, SQLITE_OPEN_READONLY, busyTimeoutMs_);
        if (!handle.ok())
            return handle.error();
        const int inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        const int stopFd = eventfd(0, EFD_CLOEXEC);
        const QByteArray folder = QFile::encodeName(QFileInfo(path_).absolutePath());
        if (inotifyFd < 0 || stopFd < 0 ||
            inotify_add_watch(inotifyFd, folder.constData(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            const QString why = QString::fromLocal8Bit(strerror(errno));
            if (inotifyFd >= 0)
                ::close(inotifyFd);
            if (stopFd >= 0)
                ::close(stopFd);
            return Error{ErrorCode::InternalError,
                         QStringLiteral("The database file cannot be watched for changes: %1").arg(why), std::nullopt};
        }
        return std::unique_ptr<PushListener>(std::make_unique<SqlitePushListener>(
            std::move(handle.value()), path_, accountName(), clientID(), inotifyFd, stopFd, std::move(onPush)));
    }

protected:
    sql::Session& session() override { return session_; }

    // Writing the account's counter row on every save put one more page in each commit, the
    // dearest part of a small save. So this client counts a block of numbers at once: the counter
    // row is set to the block's top, and the block's numbers are handed out after the highest one
    // the account's records carry. Whoever counts in the counter row (another build) starts above
    // the top, and so above every number given out here; a counter that is no longer the block's
    // top says that happened, and the next number starts a new block above it. A transaction
    // that removes rows for good starts a new block too, as their numbers no longer show in the
    // records. While nobody else has written the file since this client's last commit, the block
    // is as that commit left it, and its next number needs no reading at all.
    Result<std::int64_t> nextSequence(SequenceUse use) override {
        if (use == SequenceUse::Write) {
            if (!pending_ && unchangedSinceLastCommit())
                pending_ = committed_;
            if (pending_ && pending_->next <= pending_->top)
                return pending_->next++;
        }
        pending_.reset();
        const QByteArray& account = accountParam();
        auto rows =
            session_.query(QStringLiteral("SELECT (SELECT seq FROM brx_counters WHERE owner = ?), b.low, b.top, "
                                          "(SELECT MAX(seq) FROM brx_records WHERE owner = ?) "
                                          "FROM (SELECT 1) AS one LEFT JOIN brx_sequence_blocks AS b ON b.owner = ?"),
                           {account, account, account});
        if (!rows.ok())
            return rows.error();
        auto number = [&](int column) {
            const auto& cell = rows.value().at(0).at(column);
            return cell ? std::optional<std::int64_t>(cell->toLongLong()) : std::nullopt;
        };
        const auto counter = number(0);
        const auto low = number(1);
        const auto top = number(2);
        const std::int64_t newest = number(3).value_or(0);
        if (use == SequenceUse::Write && counter && low && top && *counter == *top) {
            const std::int64_t next = std::max(*low, newest) + 1;
            if (next <= *top) {
                pending_ = Block{next + 1, *top, std::nullopt};
                return next;
            }
        }
        const std::int64_t next = std::max(counter.value_or(0), newest) + 1;
        const std::int64_t blockTop = next + kSequenceBlock - 1;
        auto counted = session_.execute(QStringLiteral("INSERT INTO brx_counters (owner, seq) VALUES (?, ?) "
                                                       "ON CONFLICT (owner) DO UPDATE SET seq = excluded.seq"),
                                        {account, blockTop});
        if (!counted.ok())
            return counted.error();
        auto block =
            session_.execute(QStringLiteral("INSERT INTO brx_sequence_blocks (owner, low, top) VALUES (?, ?, ?) "
                                            "ON CONFLICT (owner) DO UPDATE SET low = excluded.low, top = excluded.top"),
                             {account, next, blockTop});
        if (!block.ok())
            return block.error();
        pending_ = Block{next + 1, blockTop, std::nullopt};
        return next;
    }

    bool unchangedSinceLastCommit() override {
        return committed_ && committed_->dataVersion && committed_->dataVersion == dataVersion();
    }

    void writeEnded(bool committed) override {
        committed_.reset();
        if (committed && pending_)
            committed_ = Block{pending_->next, pending_->top, dataVersion()};
        pending_.reset();
    }

private:
    // How many change numbers one block holds: a new block costs the commit two more pages.
    static constexpr std::int64_t kSequenceBlock = 1024;
    // The block this file's clients count in: its lowest number already given and its top.
    static inline const QString kSequenceBlocksTable =
        QStringLiteral("CREATE TABLE IF NOT EXISTS brx_sequence_blocks (owner TEXT PRIMARY KEY, low BIGINT NOT NULL, "
                       "top BIGINT NOT NULL)");

    // Changes whenever the file changes, by this connection or any other; nothing when unknown.
    std::optional<unsigned> dataVersion() {
        unsigned version = 0;
        if (sqlite3_file_control(handle_->db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
            return std::nullopt;
        return version;
    }

    // This client's block: the next number it hands out and the block's top, with the file's data
    // version after the commit that left it so.
    struct Block {
        std::int64_t next = 0;
        std::int64_t top = 0;
        std::optional<unsigned> dataVersion;
    };

    QString path_;
    int busyTimeoutMs_;
    std::unique_ptr<Handle> handle_;
    SqliteSession session_;
    std::optional<Block> committed_; // as this client's last commit left it
    std::optional<Block> pending_;   // as the running write transaction leaves it
};

QString loginName() {
    const QByteArray user = qgetenv("USER");
    return user.isEmpty() ? QString::number(::getuid()) : QString::fromLocal8Bit(user);
}

} // namespace

Result<std::unique_ptr<RecordStore>> openSqliteStore(const StoreSettings& settings) {
    const QString path = settings.location;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return Error{ErrorCode::PermissionFailure, QStringLiteral("The folder of %1 cannot be made").arg(path),
                     std::nullopt};
    if (!info.exists()) {
        // Only its owner reads the records: create the file private before SQLite opens it.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    auto handle = openHandle(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, settings.busyTimeoutMs);
    if (!handle.ok())
        return handle.error();
    auto store = std::make_unique<SqliteRecordStore>(settings, std::move(handle.value()));
    if (auto opened = store->open(settings.account.isEmpty() ? loginName() : settings.account); !opened.ok())
        return opened.error();
    return std::unique_ptr<RecordStore>(std::move(store));
}

} // namespace platform::cloud
