#include "platform/cloud/PostgresRecordStore.h"

#include "platform/cloud/PostgresClientLibrary.h"

#include "platform/clock/Jitter.h"
#include "platform/cloud/SqlRecordStore.h"
#include "platform/cloud/SqliteRecordStore.h"
#include "platform/crypto/Crypto.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform::cloud {
namespace {

using sql::Param;
using sql::Rows;

// The client library's calls. Loaded once a location has been checked (below), the first thing an
// open does, so every connection, session and listener here comes after it.
const PostgresClientLibrary& pq() {
    return *postgresClientLibrary();
}

struct ConnFree {
    void operator()(PGconn* conn) const { pq().PQfinish(conn); }
};
using Connection = std::unique_ptr<PGconn, ConnFree>;
struct ResultFree {
    void operator()(PGresult* result) const { pq().PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// The server's messages come over several lines (a detail, a hint, a tab-indented second line):
// the status and the log show them as one.
QString oneLine(const char* message) {
    return QString::fromUtf8(message ? message : "").simplified();
}

// What the server says beside a statement's answer (a notice, a warning) goes into the log with the
// rest of the store's lines rather than raw to standard error.
void logNotice(void*, const char* message) {
    static const Logger log(QStringLiteral("CloudStore"));
    log.info(QStringLiteral("PostgreSQL: ") + oneLine(message));
}

Error connectionError(PGconn* conn) {
    const QString message = conn ? oneLine(pq().PQerrorMessage(conn)) : QStringLiteral("out of memory");
    if (message.contains(QLatin1String("authentication")) || message.contains(QLatin1String("role")))
        return Error{ErrorCode::NotAuthenticated, QStringLiteral("The database refused the account: %1").arg(message),
                     std::nullopt};
    return Error{ErrorCode::NetworkUnavailable, QStringLiteral("The database cannot be reached: %1").arg(message),
                 std::nullopt};
}

Error statementError(PGconn* conn, const PGresult* result) {
    const char* state = result ? pq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const QString code = state ? QString::fromLatin1(state) : QString();
    const QString message = oneLine(result ? pq().PQresultErrorMessage(result) : pq().PQerrorMessage(conn));
    // The store's own functions raise "BX" and the number of the store's code, with the text
    // the caller shows.
    if (code.startsWith(QLatin1String("BX"))) {
        const char* primary = pq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
        return Error{ErrorCode(code.mid(2).toInt()), QString::fromUtf8(primary ? primary : ""), std::nullopt};
    }
    if (pq().PQstatus(conn) != CONNECTION_OK || code.startsWith(QLatin1String("08")) || code == QLatin1String("57P01"))
        return Error{ErrorCode::NetworkFailure, QStringLiteral("The database connection failed: %1").arg(message),
                     std::nullopt};
    if (code == QLatin1String("40001") || code == QLatin1String("40P01") || code == QLatin1String("55P03"))
        return Error{ErrorCode::ZoneBusy, QStringLiteral("The database is busy: %1").arg(message), 1.0};
    // A statement the server ended at the connection's time-out is retried like any server trouble.
    if (code == QLatin1String("57014"))
        return Error{ErrorCode::ServiceUnavailable,
                     QStringLiteral("The database did not answer in time: %1").arg(message), std::nullopt};
    if (code.startsWith(QLatin1String("53")) || code.startsWith(QLatin1String("57")))
        return Error{ErrorCode::ServiceUnavailable, QStringLiteral("The database is unavailable: %1").arg(message),
                     std::nullopt};
    if (code == QLatin1String("42501"))
        return Error{ErrorCode::PermissionFailure, QStringLiteral("The database refused access: %1").arg(message),
                     std::nullopt};
    if (code.startsWith(QLatin1String("28")))
        return Error{ErrorCode::NotAuthenticated, QStringLiteral("The database refused the account: %1").arg(message),
                     std::nullopt};
    return Error{ErrorCode::InternalError, QStringLiteral("PostgreSQL: %1").arg(message), std::nullopt};
}

// The URI names the server, the database and the role; the password comes from the keychain, so a
// URI that carries one is refused rather than kept in the preferences in the clear.
Result<Done> checkLocation(const QString& location) {
    QString missing;
    if (!postgresClientLibrary(&missing))
        return Error{ErrorCode::InternalError,
                     QStringLiteral("PostgreSQL's client library cannot be loaded: %1").arg(missing), std::nullopt};
    char* problem = nullptr;
    PQconninfoOption* options = pq().PQconninfoParse(location.toUtf8().constData(), &problem);
    if (!options) {
        const QString why = problem ? QString::fromUtf8(problem).trimmed() : QStringLiteral("unreadable");
        pq().PQfreemem(problem);
        return Error{ErrorCode::InvalidArguments, QStringLiteral("The database URI is not valid: %1").arg(why),
                     std::nullopt};
    }
    bool hasPassword = false;
    for (PQconninfoOption* option = options; option->keyword; ++option)
        hasPassword = hasPassword || (QByteArray(option->keyword) == "password" && option->val && *option->val);
    pq().PQconninfoFree(options);
    if (hasPassword)
        return Error{ErrorCode::InvalidArguments,
                     QStringLiteral("The database URI carries a password; keep the password in the keychain instead"),
                     std::nullopt};
    return Done{};
}

// Where a connection goes and what it is allowed.
struct ServerLogin {
    QString location;
    QString password;
    // The server ends a statement that runs longer; 0 for no limit.
    int statementTimeoutMs = 0;
};

// The server options the URI gives, after the store's own (the plans, the statement time-out): a
// setting the URI gives itself comes later and wins.
QByteArray serverOptions(const QString& location, int statementTimeoutMs) {
    // Each statement of the store finds a few rows of one account by its keys, so the plan made once
    // for the prepared statement serves every run of it. Left to choose, the server plans the read of
    // the change feed again at each run (its plan for any change number looks dearer than the one for
    // the number given), and that planning costs it several times the read itself.
    QByteArray options = "-c plan_cache_mode=force_generic_plan";
    if (statementTimeoutMs > 0)
        options += " -c statement_timeout=" + QByteArray::number(statementTimeoutMs);
    PQconninfoOption* parsed = pq().PQconninfoParse(location.toUtf8().constData(), nullptr);
    for (PQconninfoOption* option = parsed; option && option->keyword; ++option) {
        if (QByteArray(option->keyword) == "options" && option->val && *option->val)
            options += (options.isEmpty() ? "" : " ") + QByteArray(option->val);
    }
    pq().PQconninfoFree(parsed);
    return options;
}

Result<Connection> connect(const ServerLogin& login) {
    if (auto checked = checkLocation(login.location); !checked.ok())
        return checked.error();
    const QByteArray uri = login.location.toUtf8();
    const QByteArray secret = login.password.toUtf8();
    // Given with the connection, the time-out costs no statement of its own.
    const QByteArray options = serverOptions(login.location, login.statementTimeoutMs);
    // After the URI, whose options they already hold.
    std::vector<const char*> keys{"dbname", "application_name", "connect_timeout", "options"};
    std::vector<const char*> values{uri.constData(), "brenmoralix", "5", options.constData()};
    if (!secret.isEmpty()) {
        keys.push_back("password");
        values.push_back(secret.constData());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    Connection conn(pq().PQconnectdbParams(keys.data(), values.data(), 1));
    if (!conn || pq().PQstatus(conn.get()) != CONNECTION_OK)
        return connectionError(conn.get());
    pq().PQsetNoticeProcessor(conn.get(), &logNotice, nullptr);
    return conn;
}

ServerLogin loginFor(const StoreSettings& settings) {
    return {settings.location, settings.password, settings.statementTimeoutMs};
}

// "?" placeholders become "$1", "$2", ... (no statement here has a "?" inside a literal).
QByteArray numbered(const QString& statement) {
    QByteArray out;
    int n = 0;
    for (const QChar c : statement) {
        if (c == QLatin1Char('?'))
            out += '$' + QByteArray::number(++n);
        else
            out += QString(c).toUtf8();
    }
    return out;
}

// The client's one connection to the server. The store's statements (on the manager's queue) and its
// push listener (on a thread of its own) share it, one at a time: a Mac costs the server one
// session rather than two, and the notices come to the session that then reads what they announce.
// A statement holds the connection while it runs, a write transaction from its BEGIN to its end,
// so the listener never runs a statement inside one; the listener holds it only to take in what
// the server sent, to ask about the subscription, or to connect again.
class PostgresSession final : public sql::Session {
public:
    // A notice that carried a sealed record after its change number (see `NoticeSeal`).
    struct CarryingNotice {
        std::int64_t change = 0;
        QByteArray sealed;
    };
    // What the listener takes from the session: whether another client's notice came and the newest
    // change it named, whether the connection was made anew since the last look (changes made
    // while it was away sent no notice), and the newest run of notices that carried a record, with
    // no change number missing between them (this client's own saves among them).
    struct Heard {
        bool fromOthers = false;
        std::int64_t newest = 0;
        bool reconnected = false;
        std::vector<CarryingNotice> carrying;
    };

    PostgresSession(Connection conn, ServerLogin login)
        : conn_(std::move(conn)), login_(std::move(login)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~PostgresSession() override {
        if (wakeFd_ >= 0)
            ::close(wakeFd_);
    }
    PostgresSession(const PostgresSession&) = delete;
    PostgresSession& operator=(const PostgresSession&) = delete;

    Result<Rows> query(const QString& statement, const std::vector<Param>& params) override {
        const Hold hold(*this);
        auto result = run(statement, params);
        if (!result.ok())
            return result.error();
        PGresult* done = result.value().get();
        Rows rows;
        const int count = pq().PQntuples(done);
        const int columns = pq().PQnfields(done);
        for (int r = 0; r < count; ++r) {
            sql::Row row;
            for (int c = 0; c < columns; ++c) {
                if (pq().PQgetisnull(done, r, c))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(QString::fromUtf8(pq().PQgetvalue(done, r, c), pq().PQgetlength(done, r, c)));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    Result<std::int64_t> execute(const QString& statement, const std::vector<Param>& params) override {
        const Hold hold(*this);
        auto result = run(statement, params);
        if (!result.ok())
            return result.error();
        return std::int64_t(QByteArray(pq().PQcmdTuples(result.value().get())).toLongLong());
    }

    Result<Done> beginWrite() override {
        std::unique_lock lock(mutex_);
        auto result = run(QStringLiteral("BEGIN"), {});
        if (!result.ok())
            return result.error();
        transaction_ = std::move(lock);
        return Done{};
    }
    Result<Done> commit() override {
        const Hold hold(*this);
        auto result = run(QStringLiteral("COMMIT"), {});
        if (!result.ok()) {
            rollback();
            return result.error();
        }
        endTransaction();
        return Done{};
    }
    void rollback() override {
        const Hold hold(*this);
        if (conn_ && pq().PQtransactionStatus(conn_.get()) != PQTRANS_IDLE)
            PgResult(pq().PQexec(conn_.get(), "ROLLBACK"));
        endTransaction();
    }

    // On the store's queue: listens on `channel` from now on, on this connection and on each one made
    // after it.
    Result<Done> listen(const QString& channel) {
        const Hold hold(*this);
        if (wakeFd_ < 0)
            return Error{ErrorCode::InternalError, QStringLiteral("The push listener cannot start"), std::nullopt};
        if (auto alive = ensureConnected(); !alive.ok())
            return alive.error();
        channel_ = channel;
        heardFromOthers_ = false;
        heardNewest_ = 0;
        reconnected_ = false;
        carrying_.clear();
        if (auto listening = listenOnConnection(); !listening.ok()) {
            channel_.clear();
            return listening.error();
        }
        return Done{};
    }
    // Listens no more; what was heard and not yet taken is dropped.
    void stopListening() {
        const std::lock_guard lock(mutex_);
        if (conn_ && pq().PQstatus(conn_.get()) == CONNECTION_OK && !channel_.isEmpty())
            PgResult(pq().PQexec(conn_.get(), QByteArrayLiteral("UNLISTEN \"") + channel_.toUtf8() + '"'));
        channel_.clear();
        heardFromOthers_ = false;
        heardNewest_ = 0;
        reconnected_ = false;
        carrying_.clear();
    }

    // For the listener's poll: readable when there may be something to take (`hear`).
    int wakeFd() const { return wakeFd_; }
    int socket() {
        const std::lock_guard lock(mutex_);
        return conn_ ? pq().PQsocket(conn_.get()) : -1;
    }

    // On the listener's thread: takes in what the server sent and answers what was heard since the
    // last call, by this call or by the statements in between. A connection found broken is let
    // go, so the next statement or `reconnect` makes another.
    Heard hear() {
        const std::lock_guard lock(mutex_);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
        if (conn_ && (!pq().PQconsumeInput(conn_.get()) || pq().PQstatus(conn_.get()) != CONNECTION_OK))
            conn_.reset();
        takeNotices();
        Heard heard{heardFromOthers_, heardNewest_, reconnected_, {}};
        // The run goes with a push only: a wake for nothing of another's (the answer to one of this
        // client's own statements, say) leaves this client's own records in it for the next push.
        if (heardFromOthers_ || reconnected_)
            heard.carrying = std::exchange(carrying_, {});
        heardFromOthers_ = false;
        heardNewest_ = 0;
        reconnected_ = false;
        return heard;
    }

    // On the listener's thread: connects and listens again unless a connection works; false when the
    // server cannot be reached now. A new connection counts as `reconnected` for the next `hear`.
    bool reconnect() {
        const std::lock_guard lock(mutex_);
        return ensureConnected().ok();
    }

    // On the listener's thread: whether the account holds a subscription; nothing when the server did
    // not answer (the connection is then let go, as in `hear`).
    std::optional<bool> hasSubscription() {
        const std::lock_guard lock(mutex_);
        if (!conn_)
            return std::nullopt;
        // Prepared as the store's statements are: planned once per connection, not once a minute.
        auto result = run(QStringLiteral("SELECT 1 FROM brx_subscriptions WHERE owner = current_user LIMIT 1"), {});
        if (!result.ok()) {
            if (conn_ && pq().PQstatus(conn_.get()) != CONNECTION_OK)
                conn_.reset();
            return std::nullopt;
        }
        return pq().PQntuples(result.value().get()) > 0;
    }

private:
    // The connection for one statement, unless the write transaction holds it already.
    class Hold {
    public:
        explicit Hold(PostgresSession& session) : lock_(session.mutex_, std::defer_lock) {
            if (!session.transaction_.owns_lock())
                lock_.lock();
        }

    private:
        std::unique_lock<std::mutex> lock_;
    };

    void endTransaction() {
        if (transaction_.owns_lock())
            transaction_.unlock();
    }

    Result<PgResult> run(const QString& statement, const std::vector<Param>& params) {
        if (auto alive = ensureConnected(); !alive.ok())
            return alive.error();
        std::vector<QByteArray> texts;
        std::vector<const char*> values;
        texts.reserve(params.size());
        for (const Param& param : params) {
            if (const auto* n = std::get_if<std::int64_t>(&param)) {
                texts.push_back(QByteArray::number(qint64(*n)));
                values.push_back(texts.back().constData());
            } else if (const auto* s = std::get_if<QString>(&param)) {
                texts.push_back(s->toUtf8());
                values.push_back(texts.back().constData());
            } else if (const auto* utf8 = std::get_if<QByteArray>(&param)) {
                texts.push_back(*utf8);
                values.push_back(texts.back().constData());
            } else {
                texts.emplace_back();
                values.push_back(nullptr);
            }
        }
        auto name = prepared(statement);
        if (!name.ok())
            return name.error();
        PgResult result(pq().PQexecPrepared(conn_.get(), name.value().constData(), int(values.size()), values.data(),
                                            nullptr, nullptr, 0));
        // A notice that came with the answer is in the client library's hands now, not on the socket
        // the listener waits on: it is taken here and the listener woken for it.
        takeNotices();
        const ExecStatusType status = result ? pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            return statementError(conn_.get(), result.get());
        return result;
    }

    // With the connection held: the notices the client library has taken in. A notice carries the
    // change number, after it the sealed record when the save carried one, and the server process
    // that sent it: this client's own saves come from its own session's. The listener is woken when
    // another client's came; this client's own notices wake nobody, but a record they carry stays
    // in the run of carrying notices, which a later push hands on with the others'.
    void takeNotices() {
        if (!conn_)
            return;
        const int own = pq().PQbackendPID(conn_.get());
        bool heard = false;
        while (PGnotify* notice = pq().PQnotifies(conn_.get())) {
            if (!channel_.isEmpty()) {
                const QByteArray text(notice->extra ? notice->extra : "");
                const qsizetype space = text.indexOf(' ');
                const std::int64_t change = changeOf(space < 0 ? text : text.left(space));
                const QByteArray sealed = space < 0 ? QByteArray() : text.mid(space + 1);
                // A run holds only notices that follow each other by change number: a notice
                // without a record, or a number missing between two, starts it anew.
                if (!carrying_.empty() && (change == 0 || change != carrying_.back().change + 1))
                    carrying_.clear();
                if (carrying_.size() == kLongestRun)
                    carrying_.clear();
                if (change > 0 && !sealed.isEmpty())
                    carrying_.push_back({change, sealed});
                if (notice->be_pid != own) {
                    heard = true;
                    heardFromOthers_ = true;
                    heardNewest_ = std::max(heardNewest_, change);
                }
            }
            pq().PQfreemem(notice);
        }
        if (heard)
            wakeListener();
    }

    void wakeListener() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }

    // A notice's text: the change number the save took, or 0 when it says none (a server whose
    // store is not yet migrated sends an empty one). Anything else counts as 0 too, so whatever a
    // notice says, it costs at most one fetch of what changed.
    static std::int64_t changeOf(const QByteArray& text) {
        bool ok = false;
        const qint64 change = text.toLongLong(&ok);
        return ok && change > 0 ? change : 0;
    }

    Result<Done> listenOnConnection() {
        PgResult result(pq().PQexec(conn_.get(), QByteArrayLiteral("LISTEN \"") + channel_.toUtf8() + '"'));
        if (pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            return statementError(conn_.get(), result.get());
        return Done{};
    }

    // A server that went away and came back is reached again on the next statement; in between
    // every statement fails as a network error, which callers retry. A new connection listens as
    // the one before it did, and tells the listener it was made.
    Result<Done> ensureConnected() {
        if (conn_ && pq().PQstatus(conn_.get()) == CONNECTION_OK)
            return Done{};
        auto fresh = connect(login_);
        if (!fresh.ok())
            return fresh.error();
        conn_ = std::move(fresh.value());
        prepared_.clear(); // the server forgot them with the old connection
        carrying_.clear(); // the changes made meanwhile sent this connection no notice
        if (!channel_.isEmpty()) {
            if (auto listening = listenOnConnection(); !listening.ok()) {
                conn_.reset();
                return listening.error();
            }
            reconnected_ = true;
            wakeListener();
        }
        return Done{};
    }

    // The store runs the same few statements over and over: each is planned once per connection
    // and then only executed, which halves what a short statement costs the server.
    Result<QByteArray> prepared(const QString& statement) {
        if (auto known = prepared_.find(statement); known != prepared_.end())
            return known->second;
        const QByteArray name = "brx_" + QByteArray::number(qulonglong(prepared_.size()));
        PgResult result(pq().PQprepare(conn_.get(), name.constData(), numbered(statement).constData(), 0, nullptr));
        if (!result || pq().PQresultStatus(result.get()) != PGRES_COMMAND_OK)
            return statementError(conn_.get(), result.get());
        prepared_.emplace(statement, name);
        return name;
    }

    // Guards everything below but the login and the wake-up.
    std::mutex mutex_;
    // The store's queue holds the connection from a write transaction's BEGIN to its end.
    std::unique_lock<std::mutex> transaction_;
    Connection conn_;
    std::unordered_map<QString, QByteArray> prepared_;
    // The channel listened on; empty when none.
    QString channel_;
    bool heardFromOthers_ = false;
    std::int64_t heardNewest_ = 0;
    bool reconnected_ = false;
    // The newest run of notices that carried a record. A Mac that hears nobody else keeps at most
    // this many of its own; a longer run starts anew, and a push then fetches once.
    std::vector<CarryingNotice> carrying_;
    static constexpr std::size_t kLongestRun = 64;
    const ServerLogin login_;
    const int wakeFd_;
};

// The record a save carries in its notice, so that the account's other Macs take it from there
// rather than read it. Accounts share a database (each a role, kept to its own rows by row
// security), and PostgreSQL lets any session of a database listen on any channel: the channel's
// name is the account's secret, but anyone who learns it (a role that may read the server's
// statistics or its log) would hear every notice sent on it. So the record travels sealed under the
// account's key, bound to the account's channel: the server and any session that hears the notice
// see the change number and the sealed bytes' length, nothing of the record, and cannot make one.
//
// What a sealed record cannot show is the change number beside it, which the server gives as the
// save commits. A notice sent again with another number would put an old record in the place of a
// later change, so the record names the change tag it was saved over (the server wrote it only over
// that copy), and it is taken only while the newest copy this client knows of that record is that
// one: a save is taken once, over the copy it replaced, and a replayed one is only read again.
//
// Shared by the store (its saves seal, its fetches tell what they read) and its push listener (which
// opens what it heard), on their two threads.
class NoticeSeal {
public:
    // PostgreSQL takes a notice's text shorter than 8000 bytes.
    static constexpr qsizetype kLongestNotice = 7999;

    NoticeSeal(QByteArray key, QString account, QString channel, QString storeID)
        : key_(std::move(key)), account_(std::move(account)), channel_(std::move(channel)),
          storeID_(std::move(storeID)) {}

    // What a save's notice carries after its change number and a space: `record`, saved over the
    // copy `over` (which the server checks it writes over), as the fields that changed over that
    // copy or else whole (its `fields` and `sealedFields` as stored). Empty when it would make the
    // notice too long (the notice then carries the change number alone, and the other Macs read the
    // record).
    QByteArray sealed(const Record& over, const Record& record, const QByteArray& fields,
                      const std::optional<QString>& sealedFields) const {
        QCborMap carried;
        carried.insert(QStringLiteral("zone"), record.id().zone);
        carried.insert(QStringLiteral("name"), record.id().name);
        carried.insert(QStringLiteral("type"), record.type());
        carried.insert(QStringLiteral("over"), over.changeTag().toLongLong());
        // A status save changes a few fields of the copy it is saved over (the charge, the time):
        // those alone go, and the Macs that know that copy put them over it. A notice is read by
        // every listening session of the server that is behind on the queue, so its size is the
        // server's work.
        if (over.type() == record.type() && over.encryptedValues() == record.encryptedValues() &&
            over.unreadableFields().isEmpty()) {
            QMap<QString, FieldValue> changed;
            QCborArray removed;
            for (auto it = record.fields().constBegin(); it != record.fields().constEnd(); ++it) {
                if (over.value(it.key()) != *it)
                    changed.insert(it.key(), *it);
            }
            for (auto it = over.fields().constBegin(); it != over.fields().constEnd(); ++it) {
                if (!record.fields().contains(it.key()))
                    removed.append(it.key());
            }
            carried.insert(QStringLiteral("set"), QString::fromUtf8(encodeFields(changed)));
            carried.insert(QStringLiteral("unset"), removed);
        } else {
            carried.insert(QStringLiteral("fields"), QString::fromUtf8(fields));
            if (sealedFields)
                carried.insert(QStringLiteral("sealed"), *sealedFields);
        }
        const auto box = crypto::aesGcmSeal(key_, carried.toCborValue().toCbor(), context());
        if (!box)
            return {};
        QByteArray text = box->toBase64();
        // The change number (at most 19 digits) and the space go before it.
        if (text.size() + 20 > kLongestNotice)
            return {};
        return text;
    }

    // The change a notice of change number `change` carried, from its sealed text; nothing when it
    // does not open under the account's key, is not the save of the newest copy this client knows
    // of the record it names, or carries the fields that changed over a copy this client does not
    // hold whole.
    std::optional<CarriedChange> open(std::int64_t change, const QByteArray& sealed) {
        const auto box = QByteArray::fromBase64Encoding(sealed, QByteArray::AbortOnBase64DecodingErrors);
        const auto opened = box ? crypto::aesGcmOpen(key_, *box, context()) : std::nullopt;
        if (!opened)
            return std::nullopt;
        const QCborMap carried = QCborValue::fromCbor(*opened).toMap();
        const RecordID id{carried.value(QStringLiteral("zone")).toString(),
                          carried.value(QStringLiteral("name")).toString()};
        const QString type = carried.value(QStringLiteral("type")).toString();
        const std::int64_t over = carried.value(QStringLiteral("over")).toInteger();
        const bool changedOnly = carried.contains(QStringLiteral("set"));
        std::optional<Record> base;
        {
            const std::lock_guard lock(mutex_);
            auto known = known_.find({id.zone, id.name});
            if (known == known_.end() || known->second.tag != over || change <= over ||
                (changedOnly && !known->second.record))
                return std::nullopt;
            if (changedOnly)
                base = std::move(known->second.record);
            known->second = {change, std::nullopt};
        }
        QString problem;
        std::optional<Record> read;
        if (changedOnly) {
            // The changed fields are read as a stored record's are, then put over the copy.
            const auto set =
                SqlRecordStore::decodeRow(key_, account_, id, type, carried.value(QStringLiteral("set")).toString(),
                                          std::nullopt, QString::number(change), &problem);
            if (!set)
                return std::nullopt;
            QMap<QString, FieldValue> fields = base->fields();
            for (const QCborValue& key : carried.value(QStringLiteral("unset")).toArray())
                fields.remove(key.toString());
            for (auto it = set->fields().constBegin(); it != set->fields().constEnd(); ++it)
                fields.insert(it.key(), *it);
            read =
                Record::fromServer(type, id, QString::number(change), std::move(fields), base->encryptedValues(), {});
        } else {
            const QCborValue sealedFields = carried.value(QStringLiteral("sealed"));
            read = SqlRecordStore::decodeRow(
                key_, account_, id, type, carried.value(QStringLiteral("fields")).toString(),
                sealedFields.isString() ? std::optional(sealedFields.toString()) : std::nullopt,
                QString::number(change), &problem);
        }
        if (!read)
            return std::nullopt;
        remember(id, *read);
        ZoneChanges changes;
        changes.changed.push_back(std::move(*read));
        changes.token = SqlRecordStore::changeToken(storeID_, id.zone, change);
        changes.newestChange = change;
        return CarriedChange{id.zone, std::move(changes)};
    }

    // What a fetch of the zone's changes read: the copies this client now knows of.
    void noteRead(const QString& zone, const ZoneChanges& changes) {
        for (const Record& record : changes.changed)
            remember({zone, record.id().name}, record);
        const std::lock_guard lock(mutex_);
        for (const QString& name : changes.deleted)
            known_.erase({zone, name});
    }

private:
    QByteArray context() const { return QByteArrayLiteral("brenmoralix notice\n") + channel_.toUtf8(); }

    const QByteArray key_;
    const QString account_;
    const QString channel_;
    const QString storeID_;
    // A copy this client knows, unless it knows a later one.
    void remember(const RecordID& id, const Record& record) {
        const std::int64_t tag = record.changeTag().toLongLong();
        const std::lock_guard lock(mutex_);
        Known& known = known_[{id.zone, id.name}];
        if (tag < known.tag)
            return;
        known.tag = tag;
        known.record = record.unreadableFields().isEmpty() ? std::optional(record) : std::nullopt;
    }

    std::mutex mutex_;
    // The newest copy this client knows of each record, by zone and name: its change tag, and the
    // copy itself when it was read whole (a record whose sealed fields did not open is not).
    struct Known {
        std::int64_t tag = 0;
        std::optional<Record> record;
    };
    std::map<std::pair<QString, QString>, Known> known_;
};

class PostgresPushListener final : public PushListener {
public:
    PostgresPushListener(std::shared_ptr<PostgresSession> session, std::shared_ptr<NoticeSeal> seal, int stopFd,
                         PushHandler onPush)
        : session_(std::move(session)), seal_(std::move(seal)), stopFd_(stopFd), onPush_(std::move(onPush)) {}
    ~PostgresPushListener() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
        if (thread_.joinable())
            thread_.join();
        ::close(stopFd_);
        session_->stopListening();
    }

    // Listens on the session's connection (on the store's queue), then waits for notices on a
    // thread of its own; false (and no thread) when the server cannot be reached now.
    bool begin(const QString& channel) {
        if (!session_->listen(channel).ok())
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }

private:
    // Whether the account holds a subscription. A subscription, once found, is taken as held for a
    // while: the account's Macs keep theirs, and a listener that asked on every push would cost the
    // server a statement for each save of every other Mac. A subscription not found is looked for
    // again on the next push, so one made a moment ago counts at once.
    bool subscribed() {
        const auto now = std::chrono::steady_clock::now();
        if (subscribedAt_ && now - *subscribedAt_ < kSubscriptionKept)
            return true;
        const bool found = session_->hasSubscription().value_or(false);
        subscribedAt_ = found ? std::optional(now) : std::nullopt;
        return found;
    }

    void run() {
        using namespace std::chrono_literals;
        auto retry = 1s;
        for (;;) {
            const int socket = session_->socket();
            std::array<pollfd, 3> fds{pollfd{socket, POLLIN, 0}, pollfd{session_->wakeFd(), POLLIN, 0},
                                      pollfd{stopFd_, POLLIN, 0}};
            // Without a connection the listener makes one after a pause, its ceiling growing while the
            // server stays away and the pause drawn below it, so that the listeners a restart of the
            // server cut off come back spread; a statement of the store's that connects first wakes it.
            const int timeout =
                socket >= 0 ? -1
                            : int(std::chrono::duration_cast<std::chrono::milliseconds>(fullJitter(retry)).count());
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR)
                return;
            if (fds[2].revents)
                return;
            if (socket < 0 && ready == 0 && !session_->reconnect()) {
                retry = std::min<std::chrono::seconds>(retry * 2, 30s);
                continue;
            }
            const PostgresSession::Heard heard = session_->hear();
            if (heard.reconnected) {
                retry = 1s;
                // Changes made while the server was away sent no notice: tell the subscriber once.
                subscribedAt_.reset();
            }
            if ((heard.fromOthers || heard.reconnected) && subscribed())
                onPush_(heard.reconnected ? Push{} : Push{heard.newest, carried(heard.carrying)});
        }
    }

    // The records the run of notices carried, up to the first one that does not open.
    std::vector<CarriedChange> carried(const std::vector<PostgresSession::CarryingNotice>& run) {
        std::vector<CarriedChange> changes;
        for (const PostgresSession::CarryingNotice& notice : run) {
            std::optional<CarriedChange> change = seal_->open(notice.change, notice.sealed);
            if (!change)
                break;
            changes.push_back(std::move(*change));
        }
        return changes;
    }

    std::shared_ptr<PostgresSession> session_;
    std::shared_ptr<NoticeSeal> seal_;
    int stopFd_;
    PushHandler onPush_;
    std::optional<std::chrono::steady_clock::time_point> subscribedAt_;
    static constexpr std::chrono::seconds kSubscriptionKept{60};
    std::thread thread_;
};

// The version a database's schema is at: 1 for a store installed before versions were kept.
Result<int> schemaVersion(sql::Session& session) {
    auto rows = session.query(QStringLiteral("SELECT value FROM brx_meta WHERE key = 'schema_version'"), {});
    if (!rows.ok())
        return rows.error();
    if (rows.value().empty() || !rows.value()[0][0])
        return 1;
    return rows.value()[0][0]->toInt();
}

// A whole-record save over the copy this client saved last, as one statement: it takes the
// account's next change number and writes the record only while the stored one is that copy (live,
// with the copy's change tag), and tells listeners when it wrote. No row comes back when the stored
// record changed, was deleted or is gone; the number taken then is left unused, as a refused save
// leaves its own. The notice carries the number, as every save's does, and after it the sealed
// record when it fits (the last parameter: a space and the sealed text, or nothing).
const QString kSaveOverCopy = QStringLiteral(
    "WITH counter AS (INSERT INTO brx_counters (owner, seq) VALUES (?, 1) ON CONFLICT (owner) DO UPDATE SET seq = "
    "brx_counters.seq + 1 RETURNING seq), "
    "saved AS (UPDATE brx_records SET type = ?, fields = ?, sealed = ?, size = ?, origin = ?, "
    "seq = (SELECT counter.seq FROM counter) "
    "WHERE owner = ? AND zone = ? AND name = ? AND deleted = 0 AND brx_records.seq = ? RETURNING brx_records.seq) "
    "SELECT saved.seq FROM saved, LATERAL (SELECT pg_notify(?, saved.seq::text || ?::text)) AS told");

class PostgresRecordStore final : public SqlRecordStore {
public:
    PostgresRecordStore(const StoreSettings& settings, Connection conn)
        : SqlRecordStore(settings), login_(loginFor(settings)), encryptionKey_(settings.encryptionKey),
          session_(std::make_shared<PostgresSession>(std::move(conn), login_)) {}

    Result<Done> open() {
        auto exists =
            session_->query(QStringLiteral("SELECT to_regclass('brx_records') IS NOT NULL, current_user"), {});
        if (!exists.ok())
            return exists.error();
        if (exists.value()[0][0].value_or(QString()) != QLatin1String("t"))
            return Error{ErrorCode::BadDatabase,
                         QStringLiteral("The database has no record store; its owner installs it first"), std::nullopt};
        account_ = exists.value()[0][1].value_or(QString());
        if (auto allowed = checkRole(); !allowed.ok())
            return allowed;
        channel_ = postgresPushChannel(encryptionKey_, account_);
        if (auto started = start(*session_, account_); !started.ok())
            return started;
        seal_ = std::make_shared<NoticeSeal>(encryptionKey_, account_, channel_, storeID());
        // A database its owner has not migrated yet keeps working, a step at a time.
        auto version = schemaVersion(*session_);
        if (!version.ok())
            return version.error();
        oneStatementSave_ = version.value() >= 2;
        return Done{};
    }

    Result<std::vector<Record>> modify(const std::vector<Record>& saves, const std::vector<RecordID>& deletions,
                                       SavePolicy policy) override {
        // A save of changed keys merges with the server's copy here, and several records share one
        // transaction: those go a statement at a time.
        if (!oneStatementSave_ || saves.size() != 1 || !deletions.empty() || policy == SavePolicy::ChangedKeys)
            return SqlRecordStore::modify(saves, deletions, policy);
        const Record& record = saves.front();
        if (auto savable = checkSavable(record); !savable.ok())
            return savable.error();
        const RecordID& id = record.id();
        auto stored = storedForm(id, record.fields(), record.encryptedValues());
        if (!stored.ok())
            return stored.error();
        auto rows = session_->query(QStringLiteral("SELECT brx_save_record(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                                    {account_, id.zone, std::int64_t(id.zone != kDefaultZone), id.name, record.type(),
                                     stored.value().fields, stored.value().sealed, stored.value().size,
                                     record.changeTag(), std::int64_t(policy == SavePolicy::IfServerRecordUnchanged),
                                     clientID(), std::int64_t(quotaBytes()), channel_});
        if (!rows.ok())
            return rows.error();
        if (rows.value().empty() || !rows.value()[0][0])
            return Error{ErrorCode::InternalError, QStringLiteral("the save gave no change tag"), std::nullopt};
        rememberWritten(id, stored.value(), record.fields(), record.encryptedValues());
        lastSaved_ =
            Record::fromServer(record.type(), id, *rows.value()[0][0], record.fields(), record.encryptedValues(), {});
        return std::vector<Record>{*lastSaved_};
    }

    // A status save writes the record this client saved a cycle before, which nobody else has
    // written since as a rule: `edit` is handed that copy and its record written in one statement
    // that checks the stored record is still the copy, one round trip instead of a read and a write.
    // When it is not, the record is read and edited again and saved as one call each (a transaction
    // around the two would cost more round trips than the two calls).
    Result<Record> fetchAndSave(const RecordID& id, const std::function<Record(const Result<Record>&)>& edit,
                                SavePolicy policy) override {
        if (std::optional<Result<Record>> saved = saveOverLastCopy(id, edit, policy))
            return *saved;
        return RecordStore::fetchAndSave(id, edit, policy);
    }

    Result<ZoneChanges> fetchChanges(const QString& zone, const QByteArray& token) override {
        auto changes = SqlRecordStore::fetchChanges(zone, token);
        if (changes.ok())
            seal_->noteRead(zone, changes.value());
        return changes;
    }

    QString backendName() const override { return QStringLiteral("postgresql"); }

    Result<std::unique_ptr<PushListener>> listen(PushHandler onPush) override {
        const int stopFd = eventfd(0, EFD_CLOEXEC);
        if (stopFd < 0)
            return Error{ErrorCode::InternalError, QStringLiteral("The push listener cannot start"), std::nullopt};
        auto listener = std::make_unique<PostgresPushListener>(session_, seal_, stopFd, std::move(onPush));
        if (!listener->begin(channel_))
            return Error{ErrorCode::NetworkUnavailable,
                         QStringLiteral("The database cannot be reached to listen for changes"), std::nullopt};
        return std::unique_ptr<PushListener>(std::move(listener));
    }

protected:
    sql::Session& session() override { return *session_; }
    // Read from the stored value's header: a record kept out of the shared storage is not fetched
    // from it to be measured.
    QString storedBytes(const QString& column) const override { return QStringLiteral("octet_length(%1)").arg(column); }
    Result<Done> announceChange(sql::Session& session, std::int64_t change) override {
        auto rows = session.query(QStringLiteral("SELECT pg_notify(?, ?)"), {channel_, QString::number(change)});
        if (!rows.ok())
            return rows.error();
        return Done{};
    }

private:
    // Row security keeps each role to its own account's rows, but not a role that is above it: a
    // superuser, one with BYPASSRLS, or the tables' owner (who may switch it off). Syncing as such a
    // role would read and write every account's records as this one's.
    Result<Done> checkRole() {
        auto rows = session_->query(
            QStringLiteral(
                "SELECT r.rolsuper, r.rolbypassrls, pg_has_role(current_user, c.relowner, 'MEMBER') "
                "FROM pg_roles r, pg_class c WHERE r.rolname = current_user AND c.oid = 'brx_records'::regclass"),
            {});
        if (!rows.ok())
            return rows.error();
        if (rows.value().empty())
            return Error{ErrorCode::PermissionFailure, QStringLiteral("The database role cannot be checked"),
                         std::nullopt};
        const auto isTrue = [&](int column) {
            return rows.value()[0][column].value_or(QString()) == QLatin1String("t");
        };
        QString why;
        if (isTrue(0))
            why = QStringLiteral("it is a superuser");
        else if (isTrue(1))
            why = QStringLiteral("it bypasses row security");
        else if (isTrue(2))
            why = QStringLiteral("it owns the record tables");
        if (why.isEmpty())
            return Done{};
        return Error{ErrorCode::PermissionFailure,
                     QStringLiteral("Brenmoralix does not sync as the database role \"%1\": %2, so it would see every "
                                    "account's records. Connect as the user's own role.")
                         .arg(account_, why),
                     std::nullopt};
    }

    // The save over the last saved copy; nothing when it does not apply or the stored record is no
    // longer that copy. A change of keys merges with the server's copy, and a quota is counted with
    // every other write of the account: those take the read and the save.
    std::optional<Result<Record>>
    saveOverLastCopy(const RecordID& id, const std::function<Record(const Result<Record>&)>& edit, SavePolicy policy) {
        if (policy == SavePolicy::ChangedKeys || quotaBytes() > 0 || !lastSaved_ || !(lastSaved_->id() == id))
            return std::nullopt;
        const Record record = edit(Result<Record>(*lastSaved_));
        bool isNumber = false;
        const qint64 tag = record.changeTag().toLongLong(&isNumber);
        if (!(record.id() == id) || !isNumber || !checkSavable(record).ok())
            return std::nullopt;
        auto stored = storedForm(id, record.fields(), record.encryptedValues());
        if (!stored.ok())
            return std::nullopt;
        const auto* sealedFields = std::get_if<QString>(&stored.value().sealed);
        // The server writes over the copy of the record's own tag: the notice carries what changed
        // over the copy this client saved last only when that is the one.
        const QByteArray carried = lastSaved_->changeTag() == record.changeTag()
                                       ? seal_->sealed(*lastSaved_, record, stored.value().fields,
                                                       sealedFields ? std::optional(*sealedFields) : std::nullopt)
                                       : QByteArray();
        auto rows = session_->query(kSaveOverCopy,
                                    {account_, record.type(), stored.value().fields, stored.value().sealed,
                                     stored.value().size, clientID(), account_, id.zone, id.name, std::int64_t(tag),
                                     channel_, carried.isEmpty() ? QByteArray() : ' ' + carried});
        if (!rows.ok())
            return Result<Record>(rows.error());
        if (rows.value().empty() || !rows.value()[0][0])
            return std::nullopt;
        rememberWritten(id, stored.value(), record.fields(), record.encryptedValues());
        lastSaved_ =
            Record::fromServer(record.type(), id, *rows.value()[0][0], record.fields(), record.encryptedValues(), {});
        return Result<Record>(*lastSaved_);
    }

    ServerLogin login_;
    QByteArray encryptionKey_;
    QString account_;
    QString channel_;
    // Seals what this client's saves carry in their notices and opens what the listener hears.
    std::shared_ptr<NoticeSeal> seal_;
    // Shared with the push listener, which waits for notices on its connection.
    std::shared_ptr<PostgresSession> session_;
    bool oneStatementSave_ = false;
    // The record this client saved last through the one-statement save, as stored.
    std::optional<Record> lastSaved_;
};

} // namespace

QString postgresPushChannel(const QByteArray& accountKey, const QString& account) {
    const QByteArray mac = QMessageAuthenticationCode::hash(
        QByteArrayLiteral("brenmoralix push channel\n") + account.toUtf8(), accountKey, QCryptographicHash::Sha256);
    return QStringLiteral("brx_") + QString::fromLatin1(mac.toHex().left(40));
}

Result<std::unique_ptr<RecordStore>> openPostgresStore(const StoreSettings& settings) {
    auto conn = connect(loginFor(settings));
    if (!conn.ok())
        return conn.error();
    auto store = std::make_unique<PostgresRecordStore>(settings, std::move(conn.value()));
    if (auto opened = store->open(); !opened.ok())
        return opened.error();
    return std::unique_ptr<RecordStore>(std::move(store));
}

Result<Done> installPostgresSchema(const QString& location, const QString& password) {
    // Without a time-out: an install waits for the one running beside it, however long it takes.
    const ServerLogin login{location, password};
    auto conn = connect(login);
    if (!conn.ok())
        return conn.error();
    // The file as the owner runs it with psql: one transaction of its own, which takes the install
    // lock first.
    PgResult result(pq().PQexec(conn.value().get(), postgresSchema().constData()));
    const ExecStatusType status = result ? pq().PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        return statementError(conn.value().get(), result.get());
    return Done{};
}

Result<std::unique_ptr<RecordStore>> openStore(const StoreSettings& settings) {
    if (settings.encryptionKey.size() != crypto::kAesKeySize)
        return Error{ErrorCode::InvalidArguments, QStringLiteral("The account's encryption key is not 32 bytes"),
                     std::nullopt};
    if (isPostgresLocation(settings.location))
        return openPostgresStore(settings);
    return openSqliteStore(settings);
}

} // namespace platform::cloud
