#include "platform/cloud/RecordStore.h"
#include "platform/cloud/PostgresRecordStore.h"
#include "platform/cloud/SqlRecordStore.h"
#include "platform/cloud/SqliteRecordStore.h"
#include "tests/core/services/LogCapture.h"
#include "tests/platform/cloud/StoreBackends.h"
#include "tools/harness/PostgresCluster.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

using namespace platform::cloud;
using storetest::Backend;
using storetest::Database;

namespace {

const QString kZone = QStringLiteral("BrenmoralixSync");

RecordID inZone(const QString& name) {
    return RecordID{kZone, name};
}

Record status(const QString& name, double percentage) {
    Record record(QStringLiteral("DeviceStatus"), inZone(name));
    record.setValue(QStringLiteral("percentage"), percentage);
    return record;
}

// Counts pushes and lets a test wait for one with a generous bound.
class PushCounter {
public:
    platform::cloud::PushHandler handler() {
        return [this](const Push& push) {
            std::lock_guard lock(mutex_);
            ++count_;
            changes_.push_back(push.change);
            pushes_.push_back(push);
            changed_.notify_all();
        };
    }
    // Each push, in order.
    std::vector<Push> pushes() {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    // The change number each push named, in order.
    std::vector<std::int64_t> changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    bool waitFor(int count, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return count_ >= count; });
    }
    // Until a push names the change `change`.
    bool waitForChange(std::int64_t change, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound,
                                 [&] { return std::find(changes_.begin(), changes_.end(), change) != changes_.end(); });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    std::vector<std::int64_t> changes_;
    std::vector<Push> pushes_;
};

// What a Mac sets up before it hears the account's pushes: the zone, a subscription to the
// database, and a listener that counts into `pushes`.
Result<std::unique_ptr<PushListener>> listenToTheAccount(RecordStore& store, PushCounter& pushes) {
    if (Result<Done> zone = store.saveZone(kZone); !zone.ok())
        return zone.error();
    if (Result<Done> subscribed = store.saveSubscription({QStringLiteral("s"), SubscriptionKind::Database});
        !subscribed.ok())
        return subscribed.error();
    return store.listen(pushes.handler());
}

// An account on the server with two clients, the first listening to the account's pushes.
class PostgresAccountListening : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ready());
        store = db.open(Database::alice()).value();
        other = db.open(Database::alice()).value();
        auto listening = listenToTheAccount(*store, pushes);
        ASSERT_TRUE(listening.ok()) << listening.error().description.toStdString();
        listener = std::move(listening.value());
    }

    Database db{Backend::Postgres};
    std::unique_ptr<RecordStore> store;
    std::unique_ptr<RecordStore> other;
    PushCounter pushes;
    // Goes first, before what its pushes count into.
    std::unique_ptr<PushListener> listener;
};

// A session of the server's administrator on one test database, for what a test does beside the
// stores: hold a lock, look at the server's sessions, end one.
class AdminSession : public harness::PostgresSession {
public:
    explicit AdminSession(const Database& db) : PostgresSession(storetest::cluster().uri(db.postgresDatabase())) {}
};

std::int64_t tagNumber(const Result<Record>& saved) {
    return saved.ok() ? saved.value().changeTag().toLongLong() : -1;
}

// Runs statements on a SQLite file as another program (or an earlier build) would.
class RawSqlite {
public:
    explicit RawSqlite(const QString& path) { sqlite3_open(path.toUtf8().constData(), &db_); }
    ~RawSqlite() { sqlite3_close(db_); }
    RawSqlite(const RawSqlite&) = delete;
    RawSqlite& operator=(const RawSqlite&) = delete;

    // The first column of the first row, as a number; -1 when there is none or the statement fails.
    std::int64_t number(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
            return -1;
        const std::int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return value;
    }
    bool exec(const QString& sql) {
        return sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // A save as the build before block counting made it: the counter row counted up by one, the
    // record written with that number.
    std::int64_t saveAsPreviousBuild(const QString& owner, const QString& name) {
        const std::int64_t seq =
            number(QStringLiteral("INSERT INTO brx_counters (owner, seq) VALUES ('%1', 1) ON CONFLICT (owner) DO "
                                  "UPDATE SET seq = brx_counters.seq + 1 RETURNING seq")
                       .arg(owner)
                       .toUtf8()
                       .constData());
        const bool written = exec(
            QStringLiteral("INSERT INTO brx_records (owner, zone, name, type, fields, seq, size, origin) VALUES "
                           "('%1', 'BrenmoralixSync', '%2', 'DeviceStatus', '{\"percentage\":{\"double\":5}}', %3, "
                           "40, 'previous') ON CONFLICT (owner, zone, name) DO UPDATE SET fields = excluded.fields, "
                           "seq = excluded.seq")
                .arg(owner, name)
                .arg(seq));
        return written ? seq : -1;
    }

private:
    sqlite3* db_ = nullptr;
};

// Relays a client's connections to the test server through a socket of its own, counting the bytes
// the server sends: what a read costs on the wire.
class ByteCountingRelay {
public:
    explicit ByteCountingRelay(const QString& serverUri)
        : serverSocket_(
              socketIn(QUrlQuery(QUrl(serverUri)).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded))) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = addressOf(socketIn(dir_.path()));
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        listening_ = true;
        accepter_ = std::thread([this] { accept(); });
    }
    ~ByteCountingRelay() {
        if (listening_) {
            [[maybe_unused]] const ssize_t told = ::write(stop_[1], "x", 1);
            accepter_.join();
            for (std::thread& pump : pumps_)
                pump.join();
            ::close(stop_[0]);
            ::close(stop_[1]);
        }
        if (listener_ >= 0)
            ::close(listener_);
    }
    ByteCountingRelay(const ByteCountingRelay&) = delete;
    ByteCountingRelay& operator=(const ByteCountingRelay&) = delete;

    bool listening() const { return listening_; }
    // `location` with its server reached through the relay.
    QString uri(const QString& location) const {
        QUrl url(location);
        QUrlQuery query(url);
        query.removeQueryItem(QStringLiteral("host"));
        query.addQueryItem(QStringLiteral("host"), dir_.path());
        url.setQuery(query);
        return url.toString();
    }
    std::int64_t bytesFromServer() const { return fromServer_.load(); }

private:
    static QByteArray socketIn(const QString& dir) { return QFile::encodeName(dir) + "/.s.PGSQL.5432"; }
    static sockaddr_un addressOf(const QByteArray& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(),
                    std::min<std::size_t>(path.size(), sizeof address.sun_path - 1));
        return address;
    }
    void accept() {
        for (;;) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_un address = addressOf(serverSocket_);
            if (client < 0 || server < 0 ||
                ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }
    void pump(int client, int server) {
        char buffer[65536];
        for (bool open = true; open;) {
            pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || fds[2].revents)
                break;
            for (int from : {0, 1}) {
                if (!fds[from].revents)
                    continue;
                const ssize_t got = ::read(fds[from].fd, buffer, sizeof buffer);
                open = open && got > 0 && ::send(fds[1 - from].fd, buffer, got, MSG_NOSIGNAL) == got;
                if (open && from == 1)
                    fromServer_ += got;
            }
        }
        ::close(client);
        ::close(server);
    }

    QTemporaryDir dir_;
    const QByteArray serverSocket_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    bool listening_ = false;
    std::atomic<std::int64_t> fromServer_{0};
    std::thread accepter_;
    std::vector<std::thread> pumps_; // the accepter's alone until it is joined
};

class RecordStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_TRUE(db.ready());
        auto opened = db.open(Database::alice());
        ASSERT_TRUE(opened.ok()) << opened.error().description.toStdString();
        store = std::move(opened.value());
        ASSERT_TRUE(store->saveZone(kZone).ok());
    }

    std::unique_ptr<RecordStore> openOther(const QString& account = Database::alice()) {
        auto opened = db.open(account);
        EXPECT_TRUE(opened.ok()) << opened.error().description.toStdString();
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    Database db{GetParam()};
    std::unique_ptr<RecordStore> store;
};

TEST_P(RecordStoreTest, EveryFieldKindReadsBackAsItWasSaved) {
    const platform::WallTime when{std::chrono::milliseconds(1'765'000'000'123)};
    Record record(QStringLiteral("DeviceStatus"), inZone(QStringLiteral("DeviceStatus_A")));
    record.setValue(QStringLiteral("percentage"), 81.5);
    record.setValue(QStringLiteral("cycleCount"), std::int64_t(9'007'199'254'740'993)); // past a double's integers
    record.setValue(QStringLiteral("isCharging"), true);
    record.setValue(QStringLiteral("deviceName"), QStringLiteral("Ada’s Mac \"Pro\""));
    record.setValue(QStringLiteral("lastUpdate"), when);
    record.setValue(QStringLiteral("deviceIDs"), QStringList{QStringLiteral("A"), QStringLiteral("B")});
    record.setValue(QStringLiteral("blob"), QByteArray("\0\1\2", 3));
    record.setEncryptedValue(QStringLiteral("psk"), QByteArray(32, '\x7f'));
    auto saved = store->save(record);
    ASSERT_TRUE(saved.ok()) << saved.error().description.toStdString();
    EXPECT_FALSE(saved.value().changeTag().isEmpty());

    auto fetched = store->fetch(record.id());
    ASSERT_TRUE(fetched.ok());
    const Record& r = fetched.value();
    EXPECT_EQ(r.type(), QStringLiteral("DeviceStatus"));
    EXPECT_EQ(r.doubleValue(QStringLiteral("percentage")), 81.5);
    EXPECT_EQ(r.integerValue(QStringLiteral("cycleCount")), std::int64_t(9'007'199'254'740'993));
    EXPECT_EQ(r.boolValue(QStringLiteral("isCharging")), true);
    EXPECT_EQ(r.stringValue(QStringLiteral("deviceName")), QStringLiteral("Ada’s Mac \"Pro\""));
    EXPECT_EQ(r.dateValue(QStringLiteral("lastUpdate")), when);
    EXPECT_EQ(r.stringListValue(QStringLiteral("deviceIDs")), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(r.value(QStringLiteral("blob")), FieldValue(QByteArray("\0\1\2", 3)));
    EXPECT_EQ(r.encryptedValue(QStringLiteral("psk")), QByteArray(32, '\x7f'));
    EXPECT_EQ(r.changeTag(), saved.value().changeTag());
    // A field of another kind does not read as the asked kind.
    EXPECT_FALSE(r.stringValue(QStringLiteral("percentage")));
    EXPECT_FALSE(r.boolValue(QStringLiteral("percentage")));
}

TEST_P(RecordStoreTest, ANumberThatIsNotFiniteIsRefusedAndNothingIsStored) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        auto saved = store->save(status(QStringLiteral("DeviceStatus_A"), bad));
        ASSERT_FALSE(saved.ok()) << bad;
        EXPECT_EQ(saved.error().code, ErrorCode::InvalidArguments) << bad;
        EXPECT_TRUE(saved.error().description.contains(QLatin1String("percentage"))) << bad;
    }
    EXPECT_EQ(store->fetch(inZone(QStringLiteral("DeviceStatus_A"))).error().code, ErrorCode::UnknownItem);
}

// Change tokens count on this: every change gets a number above all the account's earlier ones,
// whichever client makes it, after refused saves, and after a zone is deleted with its records.
TEST_P(RecordStoreTest, ChangeNumbersOnlyGrowAcrossClientsRefusalsAndDeletedZones) {
    auto other = openOther();
    ASSERT_TRUE(other);
    std::int64_t highest = 0;
    auto expectAbove = [&](const Result<Record>& saved, const char* step) {
        ASSERT_TRUE(saved.ok()) << step;
        EXPECT_GT(tagNumber(saved), highest) << step;
        highest = std::max(highest, tagNumber(saved));
    };
    auto percentage = [](RecordStore& s, const RecordID& id, double value) {
        return s.fetchAndSave(id, [&](const Result<Record>& fetched) {
            Record record = fetched.ok() ? fetched.value() : Record(QStringLiteral("DeviceStatus"), id);
            record.setValue(QStringLiteral("percentage"), value);
            return record;
        });
    };
    const RecordID mine = inZone(QStringLiteral("DeviceStatus_A"));
    const RecordID theirs = inZone(QStringLiteral("DeviceStatus_B"));
    expectAbove(percentage(*store, mine, 1), "first save");
    expectAbove(percentage(*other, theirs, 2), "another client");
    expectAbove(percentage(*store, mine, 3), "this client after the other");
    const Record stale = store->fetch(mine).value();
    expectAbove(percentage(*store, mine, 4), "before a refusal");
    ASSERT_FALSE(store->save(stale).ok());
    expectAbove(percentage(*store, mine, 5), "after a refusal");
    // Enough saves by one client to use up more than one block of numbers.
    for (int i = 0; i < 1100 && !HasFailure(); ++i)
        expectAbove(percentage(*store, mine, i), "one of many");
    ASSERT_TRUE(other->saveZone(QStringLiteral("Other")).ok());
    expectAbove(percentage(*other, RecordID{QStringLiteral("Other"), QStringLiteral("X")}, 6), "in another zone");
    ASSERT_TRUE(store->deleteZone(QStringLiteral("Other")).ok());
    expectAbove(percentage(*other, theirs, 7), "another client after the zone with the highest number went");
    expectAbove(percentage(*store, mine, 8), "the deleting client after the deletion");
}

TEST_P(RecordStoreTest, SavePoliciesDecideWhatAStaleCopyMayWrite) {
    Record first = status(QStringLiteral("DeviceStatus_A"), 50);
    first.setValue(QStringLiteral("remoteAppleMode"), true);
    const Record v1 = store->save(first).value();
    Record newer = v1;
    newer.setValue(QStringLiteral("percentage"), 60.0);
    const Record v2 = store->save(newer).value();
    EXPECT_NE(v1.changeTag(), v2.changeTag());

    struct Case {
        const char* name;
        SavePolicy policy;
        bool fromStaleCopy;
        std::optional<ErrorCode> error;
        std::optional<double> percentage;
        std::optional<bool> appleMode;
    };
    const Case cases[] = {
        {"unchanged-only refuses a stale copy", SavePolicy::IfServerRecordUnchanged, true,
         ErrorCode::ServerRecordChanged, 60.0, true},
        {"unchanged-only takes the current copy", SavePolicy::IfServerRecordUnchanged, false, std::nullopt, 70.0, true},
        {"changed keys keep the server's other keys", SavePolicy::ChangedKeys, true, std::nullopt, 70.0, true},
        {"all keys replace the record whole", SavePolicy::AllKeys, true, std::nullopt, 70.0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts from the record as v2 left it.
        ASSERT_TRUE(store->save(v2, SavePolicy::AllKeys).ok());
        Record base = c.fromStaleCopy ? v1 : store->fetch(v1.id()).value();
        Record edit = c.policy == SavePolicy::IfServerRecordUnchanged
                          ? base
                          : Record::fromServer(base.type(), base.id(), base.changeTag(), {}, {}, {});
        edit.setValue(QStringLiteral("percentage"), 70.0);
        auto result = store->save(edit, c.policy);
        EXPECT_EQ(result.ok(), !c.error) << c.name;
        if (c.error && !result.ok()) {
            EXPECT_EQ(result.error().code, *c.error) << c.name;
        }
        const Record now = store->fetch(v1.id()).value();
        EXPECT_EQ(now.doubleValue(QStringLiteral("percentage")), c.percentage) << c.name;
        EXPECT_EQ(now.boolValue(QStringLiteral("remoteAppleMode")), c.appleMode) << c.name;
    }
}

TEST_P(RecordStoreTest, ANewRecordIsRefusedWhenTheServerAlreadyHasOne) {
    ASSERT_TRUE(store->save(status(QStringLiteral("LocalSyncKey"), 1)).ok());
    auto second = store->save(status(QStringLiteral("LocalSyncKey"), 2));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, ErrorCode::ServerRecordChanged);
    EXPECT_EQ(store->fetch(inZone(QStringLiteral("LocalSyncKey"))).value().doubleValue(QStringLiteral("percentage")),
              1);
}

TEST_P(RecordStoreTest, AReadModifyWriteHandsTheStoredRecordToItsEditAndKeepsTheTagCheck) {
    const RecordID id = inZone(QStringLiteral("DeviceStatus_A"));
    const Record stale = store->save(status(QStringLiteral("DeviceStatus_A"), 10)).value();
    Record remote = stale;
    remote.setValue(QStringLiteral("remoteAppleMode"), true);
    ASSERT_TRUE(store->save(remote).ok());

    struct Case {
        const char* name;
        RecordID id;
        bool editFromStaleCopy;
        std::optional<ErrorCode> seen; // what the edit was handed, when not the record
        std::optional<ErrorCode> error;
        std::optional<bool> appleModeAfter;
    };
    const Case cases[] = {
        {"the stored record is edited, its other keys kept", id, false, std::nullopt, std::nullopt, true},
        {"an edit of an older copy is refused", id, true, std::nullopt, ErrorCode::ServerRecordChanged, true},
        {"a missing record is handed as missing and made", inZone(QStringLiteral("DeviceStatus_B")), false,
         ErrorCode::UnknownItem, std::nullopt, std::nullopt},
        {"a missing zone is refused", RecordID{QStringLiteral("NoSuchZone"), QStringLiteral("X")}, false,
         ErrorCode::ZoneNotFound, ErrorCode::ZoneNotFound, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<ErrorCode> seen;
        auto saved = store->fetchAndSave(c.id, [&](const Result<Record>& fetched) {
            seen = fetched.ok() ? std::nullopt : std::optional(fetched.error().code);
            Record record = c.editFromStaleCopy ? stale
                            : fetched.ok()      ? fetched.value()
                                                : Record(QStringLiteral("DeviceStatus"), c.id);
            record.setValue(QStringLiteral("percentage"), 70.0);
            return record;
        });
        EXPECT_EQ(seen, c.seen) << c.name;
        ASSERT_EQ(saved.ok(), !c.error) << c.name;
        if (c.error) {
            EXPECT_EQ(saved.error().code, *c.error) << c.name;
            continue;
        }
        const Record now = store->fetch(c.id).value();
        EXPECT_EQ(now.changeTag(), saved.value().changeTag()) << c.name;
        EXPECT_EQ(now.doubleValue(QStringLiteral("percentage")), 70.0) << c.name;
        EXPECT_EQ(now.boolValue(QStringLiteral("remoteAppleMode")), c.appleModeAfter) << c.name;
    }
    // The refused edit wrote nothing.
    EXPECT_EQ(store->fetch(id).value().doubleValue(QStringLiteral("percentage")), 70.0);
}

// A client's read-modify-writes one after another hand each edit the record as stored then, whatever
// happened in between: another client's change, this client's own deletion or refused save.
TEST_P(RecordStoreTest, EachReadModifyWriteSeesWhatWasStoredSinceTheLastOne) {
    auto other = openOther();
    ASSERT_TRUE(other);
    const RecordID id = inZone(QStringLiteral("DeviceStatus_A"));
    std::optional<Record> seen;
    auto charge = [&](double value) {
        return store->fetchAndSave(id, [&](const Result<Record>& fetched) {
            seen = fetched.ok() ? std::optional(fetched.value()) : std::nullopt;
            Record record = fetched.ok() ? fetched.value() : Record(QStringLiteral("DeviceStatus"), id);
            record.setValue(QStringLiteral("percentage"), value);
            return record;
        });
    };
    ASSERT_TRUE(charge(1).ok());
    const auto second = charge(2);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->doubleValue(QStringLiteral("percentage")), 1.0);

    Record remote = other->fetch(id).value();
    remote.setValue(QStringLiteral("remoteAppleMode"), true);
    ASSERT_TRUE(other->save(remote).ok());
    ASSERT_TRUE(charge(3).ok());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->boolValue(QStringLiteral("remoteAppleMode")), true) << "another client's change";
    EXPECT_EQ(store->fetch(id).value().boolValue(QStringLiteral("remoteAppleMode")), true);

    // A refused save leaves the stored record as the next edit is handed it.
    auto refused = store->fetchAndSave(id, [&](const Result<Record>&) {
        Record stale = second.value();
        stale.setValue(QStringLiteral("percentage"), 99.0);
        return stale;
    });
    ASSERT_FALSE(refused.ok());
    ASSERT_TRUE(charge(4).ok());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->doubleValue(QStringLiteral("percentage")), 3.0) << "after a refused save";

    ASSERT_TRUE(store->remove(id).ok());
    ASSERT_TRUE(charge(5).ok());
    EXPECT_FALSE(seen) << "after this client deleted it";
    EXPECT_FALSE(store->fetch(id).value().boolValue(QStringLiteral("remoteAppleMode")));
}

TEST_P(RecordStoreTest, MissingRecordsAndZonesAnswerTheirCodes) {
    struct Case {
        const char* name;
        std::function<std::optional<Error>()> call;
        ErrorCode code;
    };
    const RecordID elsewhere{QStringLiteral("NoSuchZone"), QStringLiteral("X")};
    const Case cases[] = {
        {"fetch of a missing record",
         [&] {
             auto r = store->fetch(inZone(QStringLiteral("Nope")));
             return r.ok() ? std::nullopt : std::optional(r.error());
         },
         ErrorCode::UnknownItem},
        {"fetch in a missing zone",
         [&] {
             auto r = store->fetch(elsewhere);
             return r.ok() ? std::nullopt : std::optional(r.error());
         },
         ErrorCode::ZoneNotFound},
        {"save in a missing zone",
         [&] {
             auto r = store->save(Record(QStringLiteral("T"), elsewhere));
             return r.ok() ? std::nullopt : std::optional(r.error());
         },
         ErrorCode::ZoneNotFound},
        {"changes of a missing zone",
         [&] {
             auto r = store->fetchChanges(elsewhere.zone, {});
             return r.ok() ? std::nullopt : std::optional(r.error());
         },
         ErrorCode::ZoneNotFound},
    };
    for (const Case& c : cases) {
        const auto error = c.call();
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->code, c.code) << c.name;
        EXPECT_FALSE(error->description.isEmpty()) << c.name;
    }
}

TEST_P(RecordStoreTest, TheChangeFeedGivesWhatChangedSinceItsToken) {
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 10)).ok());
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_B"), 20)).ok());
    auto whole = store->fetchChanges(kZone, {});
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.value().changed.size(), 2u);
    EXPECT_TRUE(whole.value().deleted.isEmpty());

    auto nothing = store->fetchChanges(kZone, whole.value().token);
    ASSERT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing.value().changed.empty());

    Record b = store->fetch(inZone(QStringLiteral("DeviceStatus_B"))).value();
    b.setValue(QStringLiteral("percentage"), 25.0);
    ASSERT_TRUE(store->save(b).ok());
    ASSERT_TRUE(store->remove(inZone(QStringLiteral("DeviceStatus_A"))).ok());
    auto since = store->fetchChanges(kZone, nothing.value().token);
    ASSERT_TRUE(since.ok());
    ASSERT_EQ(since.value().changed.size(), 1u);
    EXPECT_EQ(since.value().changed[0].id().name, QStringLiteral("DeviceStatus_B"));
    EXPECT_EQ(since.value().changed[0].doubleValue(QStringLiteral("percentage")), 25.0);
    EXPECT_EQ(since.value().deleted, QStringList{QStringLiteral("DeviceStatus_A")});
    // A record saved again after its deletion comes back as changed.
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 30)).ok());
    auto back = store->fetchChanges(kZone, since.value().token);
    ASSERT_EQ(back.value().changed.size(), 1u);
    EXPECT_EQ(back.value().changed[0].id().name, QStringLiteral("DeviceStatus_A"));
}

TEST_P(RecordStoreTest, ATokenOfAnotherZoneOrDatabaseIsRefused) {
    ASSERT_TRUE(store->saveZone(QStringLiteral("Other")).ok());
    const QByteArray otherZone = store->fetchChanges(QStringLiteral("Other"), {}).value().token;
    Database another(GetParam());
    ASSERT_TRUE(another.ready());
    auto foreign = another.open(Database::alice()).value();
    ASSERT_TRUE(foreign->saveZone(kZone).ok());
    const QByteArray otherDatabase = foreign->fetchChanges(kZone, {}).value().token;
    for (const QByteArray& token : {otherZone, otherDatabase, QByteArray("garbage!"), QByteArray("YnJ4LWN0MQo=")}) {
        auto changes = store->fetchChanges(kZone, token);
        ASSERT_FALSE(changes.ok()) << token.toStdString();
        EXPECT_EQ(changes.error().code, ErrorCode::ChangeTokenExpired);
    }
}

TEST_P(RecordStoreTest, AFullQuotaRefusesTheSaveAndKeepsWhatWasStored) {
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 10)).ok());
    StoreSettings small = db.settings(Database::alice());
    small.quotaBytes = 400;
    auto limited = openStore(small).value();
    Record big = status(QStringLiteral("DeviceStatus_B"), 1);
    big.setValue(QStringLiteral("calendarRulesJSON"), QString(500, QLatin1Char('x')));
    auto refused = limited->modify({big}, {inZone(QStringLiteral("DeviceStatus_A"))}, SavePolicy::AllKeys);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::QuotaExceeded);
    // The whole modification was undone: the deletion too.
    EXPECT_TRUE(limited->fetch(inZone(QStringLiteral("DeviceStatus_A"))).ok());
    EXPECT_EQ(limited->fetch(inZone(QStringLiteral("DeviceStatus_B"))).error().code, ErrorCode::UnknownItem);
    // A save of that one record alone is refused the same way.
    auto alone = limited->save(big);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().code, ErrorCode::QuotaExceeded);
    EXPECT_EQ(limited->fetch(inZone(QStringLiteral("DeviceStatus_B"))).error().code, ErrorCode::UnknownItem);
    // Freeing space lets a small record in again.
    EXPECT_TRUE(limited->save(status(QStringLiteral("DeviceStatus_C"), 3)).ok());
}

// A record past what this program ever writes (a name of hundreds of characters, megabytes of
// fields) is left out of a read with a short line, never kept whole nor logged whole; the
// records beside it are read as ever.
TEST_P(RecordStoreTest, ARecordPastTheBoundsIsLeftOutOfAReadWithAShortLine) {
    Record huge = status(QStringLiteral("DeviceStatus_Huge"), 1);
    huge.setValue(QStringLiteral("deviceName"), QString(2 * 1024 * 1024, QLatin1Char('n')));
    ASSERT_TRUE(store->save(huge).ok());
    const QString longName = QStringLiteral("DeviceStatus_") + QString(500, QLatin1Char('L'));
    ASSERT_TRUE(store->save(status(longName, 2)).ok());
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_Fine"), 3)).ok());

    LogCapture log;
    auto reader = openOther();
    ASSERT_TRUE(reader);
    const auto changes = reader->fetchChanges(kZone, {});
    ASSERT_TRUE(changes.ok());
    ASSERT_EQ(changes.value().changed.size(), 1u);
    EXPECT_EQ(changes.value().changed[0].id().name, QStringLiteral("DeviceStatus_Fine"));
    const auto fetched = reader->fetch(inZone(QStringLiteral("DeviceStatus_Huge")));
    ASSERT_FALSE(fetched.ok());
    EXPECT_LT(fetched.error().description.size(), 200);
    EXPECT_FALSE(reader->fetch(inZone(longName)).ok());
    ASSERT_FALSE(log.captured().isEmpty());
    for (const QString& line : log.captured())
        EXPECT_LT(line.size(), 300) << line.left(300).toStdString();
}

// A record past the bound is left out by the server, by its stored length: a read of the zone or of
// the record itself costs the bytes of the others, not the megabytes it holds.
TEST(PostgresRecordStore, ARecordPastTheBoundIsNeverSentToTheReader) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    auto writer = db.open(Database::alice()).value();
    ASSERT_TRUE(writer->saveZone(kZone).ok());
    Record huge = status(QStringLiteral("DeviceStatus_Huge"), 1);
    huge.setValue(QStringLiteral("deviceName"), QString(8 * 1024 * 1024, QLatin1Char('n')));
    ASSERT_TRUE(writer->save(huge).ok());
    // Past the bound in bytes though not in characters.
    Record wide = status(QStringLiteral("DeviceStatus_Wide"), 2);
    wide.setValue(QStringLiteral("deviceName"), QString(400 * 1024, QChar(0x20AC)));
    ASSERT_TRUE(writer->save(wide).ok());
    ASSERT_TRUE(writer->save(status(QStringLiteral("DeviceStatus_Fine"), 3)).ok());

    ByteCountingRelay relay(storetest::cluster().uri(db.postgresDatabase()));
    ASSERT_TRUE(relay.listening());
    StoreSettings through = db.settings(Database::alice());
    through.location = relay.uri(through.location);
    auto reader = openStore(through);
    ASSERT_TRUE(reader.ok()) << reader.error().description.toStdString();
    const std::int64_t before = relay.bytesFromServer();
    const auto changes = reader.value()->fetchChanges(kZone, {});
    ASSERT_TRUE(changes.ok());
    ASSERT_EQ(changes.value().changed.size(), 1u);
    EXPECT_EQ(changes.value().changed[0].id().name, QStringLiteral("DeviceStatus_Fine"));
    for (const char* name : {"DeviceStatus_Huge", "DeviceStatus_Wide"})
        EXPECT_EQ(reader.value()->fetch(inZone(QString::fromLatin1(name))).error().code, ErrorCode::InternalError);
    EXPECT_LT(relay.bytesFromServer() - before, 64 * 1024);
}

TEST_P(RecordStoreTest, EncryptedFieldsAreStoredSealedAndAnotherKeyCannotOpenThem) {
    const QByteArray secret("the-shared-key-of-the-transports");
    Record key(QStringLiteral("LocalSyncKey"), RecordID{QString(kDefaultZone), QStringLiteral("LocalSyncKey")});
    key.setEncryptedValue(QStringLiteral("psk"), secret);
    ASSERT_TRUE(store->save(key).ok());

    // What the database holds never shows the value.
    QString stored;
    if (GetParam() == Backend::Sqlite) {
        QFile file(db.sqlitePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QFile wal(db.sqlitePath() + QStringLiteral("-wal"));
        stored = QString::fromLatin1(file.readAll() + (wal.open(QIODevice::ReadOnly) ? wal.readAll() : QByteArray()));
    } else {
        stored = storetest::cluster().scalar(db.postgresDatabase(), QStringLiteral("SELECT sealed FROM brx_records"));
        ASSERT_FALSE(stored.isEmpty());
    }
    EXPECT_FALSE(stored.contains(QString::fromLatin1(secret)));

    StoreSettings otherKey = db.settings(Database::alice());
    otherKey.encryptionKey = QByteArray(32, 'X');
    auto other = openStore(otherKey).value();
    auto fetched = other->fetch(key.id());
    ASSERT_TRUE(fetched.ok());
    EXPECT_FALSE(fetched.value().encryptedValue(QStringLiteral("psk")));
    EXPECT_EQ(fetched.value().unreadableFields(), QStringList{QStringLiteral("psk")});
    EXPECT_EQ(store->fetch(key.id()).value().encryptedValue(QStringLiteral("psk")), secret);

    StoreSettings shortKey = otherKey;
    shortKey.encryptionKey = QByteArray(16, 'X');
    auto refused = openStore(shortKey);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArguments);
}

TEST_P(RecordStoreTest, TwoClientsCreatingOneRecordEndWithTheFirstOne) {
    auto other = openOther();
    ASSERT_TRUE(other);
    Record mine(QStringLiteral("LocalSyncKey"), RecordID{QString(kDefaultZone), QStringLiteral("LocalSyncKey")});
    mine.setEncryptedValue(QStringLiteral("psk"), QByteArray(32, 'a'));
    Record theirs = mine;
    theirs.setEncryptedValue(QStringLiteral("psk"), QByteArray(32, 'b'));
    ASSERT_TRUE(store->save(mine).ok());
    auto second = other->save(theirs);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, ErrorCode::ServerRecordChanged);
    EXPECT_EQ(other->fetch(mine.id()).value().encryptedValue(QStringLiteral("psk")), QByteArray(32, 'a'));
}

TEST_P(RecordStoreTest, SubscriptionsAreKeptPerAccount) {
    ASSERT_TRUE(store->saveSubscription({QStringLiteral("brenmoralix-changes"), SubscriptionKind::Database}).ok());
    ASSERT_TRUE(store->saveSubscription({QStringLiteral("brenmoralix-changes"), SubscriptionKind::Database}).ok());
    auto all = store->allSubscriptions();
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.value().size(), 1u);
    EXPECT_EQ(all.value()[0].id, QStringLiteral("brenmoralix-changes"));
    EXPECT_EQ(all.value()[0].kind, SubscriptionKind::Database);
    auto bob = openOther(Database::bob());
    ASSERT_TRUE(bob);
    EXPECT_TRUE(bob->allSubscriptions().value().empty());
    ASSERT_TRUE(store->deleteSubscription(QStringLiteral("brenmoralix-changes")).ok());
    EXPECT_TRUE(store->allSubscriptions().value().empty());
}

TEST_P(RecordStoreTest, ZonesAreListedWithTheDefaultOneFirst) {
    auto zones = store->allZones();
    ASSERT_TRUE(zones.ok());
    ASSERT_EQ(zones.value().size(), 2u);
    EXPECT_EQ(zones.value()[0].name, QString(kDefaultZone));
    EXPECT_EQ(zones.value()[1].name, kZone);
    EXPECT_EQ(zones.value()[1].owner, Database::alice());
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 1)).ok());
    ASSERT_TRUE(store->deleteZone(kZone).ok());
    EXPECT_EQ(store->fetch(inZone(QStringLiteral("DeviceStatus_A"))).error().code, ErrorCode::ZoneNotFound);
    ASSERT_TRUE(store->saveZone(kZone).ok());
    EXPECT_EQ(store->fetch(inZone(QStringLiteral("DeviceStatus_A"))).error().code, ErrorCode::UnknownItem);
    EXPECT_EQ(store->accountStatus().value(), AccountStatus::Available);
}

TEST_P(RecordStoreTest, AnotherClientsSavePushesWhileSubscribedAndOwnSavesDoNot) {
    PushCounter pushes;
    auto listener = store->listen(pushes.handler());
    ASSERT_TRUE(listener.ok()) << listener.error().description.toStdString();
    auto other = openOther();
    ASSERT_TRUE(other);

    // A change of another client of this account, once subscribed, pushes.
    ASSERT_TRUE(other->save(status(QStringLiteral("DeviceStatus_B"), 1)).ok());
    ASSERT_TRUE(store->saveSubscription({QStringLiteral("brenmoralix-changes"), SubscriptionKind::Database}).ok());
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 1)).ok());
    Record b = other->fetch(inZone(QStringLiteral("DeviceStatus_B"))).value();
    b.setValue(QStringLiteral("percentage"), 2.0);
    auto savedB = other->save(b);
    ASSERT_TRUE(savedB.ok());
    // The push names the change, which a fetch of the changes since the token before it brings.
    ASSERT_TRUE(pushes.waitForChange(savedB.value().changeTag().toLongLong()));

    // Another account's change never reaches this account's listener. A listener of its own, started
    // now, hears nothing of the changes above: the first listener looks a moment after a burst of
    // writes, so it may still push for the change made before the subscription after it has come.
    listener.value().reset();
    PushCounter laterPushes;
    auto laterListener = store->listen(laterPushes.handler());
    ASSERT_TRUE(laterListener.ok()) << laterListener.error().description.toStdString();
    auto bob = openOther(Database::bob());
    ASSERT_TRUE(bob->saveZone(kZone).ok());
    ASSERT_TRUE(bob->saveSubscription({QStringLiteral("brenmoralix-changes"), SubscriptionKind::Database}).ok());
    ASSERT_TRUE(bob->save(status(QStringLiteral("DeviceStatus_Z"), 1)).ok());
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_C"), 2)).ok());
    // A later change of this account is the marker: when it has arrived, bob's and this client's own
    // would have too.
    Record b2 = other->fetch(inZone(QStringLiteral("DeviceStatus_B"))).value();
    b2.setValue(QStringLiteral("percentage"), 3.0);
    ASSERT_TRUE(other->save(b2).ok());
    ASSERT_TRUE(laterPushes.waitFor(1));
    laterListener.value().reset();
    EXPECT_EQ(laterPushes.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordStoreTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return storetest::name(info.param).toStdString(); });

// Row security: each role reads and writes only its own rows, whatever the statement asks.
TEST(PostgresRecordStore, ARoleSeesAndWritesOnlyItsOwnRows) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    auto alice = db.open(Database::alice()).value();
    auto bob = db.open(Database::bob()).value();
    ASSERT_TRUE(alice->saveZone(kZone).ok());
    ASSERT_TRUE(bob->saveZone(kZone).ok());
    ASSERT_TRUE(alice->save(status(QStringLiteral("DeviceStatus_A"), 11)).ok());
    ASSERT_TRUE(bob->save(status(QStringLiteral("DeviceStatus_A"), 22)).ok());
    EXPECT_EQ(alice->fetch(inZone(QStringLiteral("DeviceStatus_A"))).value().doubleValue(QStringLiteral("percentage")),
              11);
    EXPECT_EQ(bob->fetch(inZone(QStringLiteral("DeviceStatus_A"))).value().doubleValue(QStringLiteral("percentage")),
              22);
    EXPECT_EQ(bob->fetchChanges(kZone, {}).value().changed.size(), 1u);

    // Straight SQL as bob: alice's rows are invisible and cannot be written or claimed.
    harness::PostgresCluster& cluster = storetest::cluster();
    const QString asBob = QStringLiteral("SET ROLE brx_bob; ");
    EXPECT_EQ(cluster.scalar(db.postgresDatabase(),
                             asBob + QStringLiteral("SELECT COUNT(*) FROM brx_records WHERE owner = 'brx_alice'")),
              QStringLiteral("0"));
    EXPECT_TRUE(cluster.exec(db.postgresDatabase(), asBob + QStringLiteral("DELETE FROM brx_records")));
    EXPECT_FALSE(cluster.exec(db.postgresDatabase(),
                              asBob + QStringLiteral("INSERT INTO brx_records (owner, zone, name, type, seq, size, "
                                                     "origin) VALUES ('brx_alice', 'z', 'n', 't', 1, 1, 'o')")));
    EXPECT_TRUE(alice->fetch(inZone(QStringLiteral("DeviceStatus_A"))).ok());
}

// A database installed before the schema kept versions: it keeps working as it is, and installing
// the store again brings it to the current version without touching the records or the feed.
TEST(PostgresRecordStore, ADatabaseOfTheFirstSchemaKeepsWorkingAndIsMigratedInPlace) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    harness::PostgresCluster& cluster = storetest::cluster();
    const QString database = db.postgresDatabase();
    auto version = [&] {
        return cluster.scalar(database, QStringLiteral("SELECT COALESCE((SELECT value FROM brx_meta WHERE key = "
                                                       "'schema_version'), 'none')"));
    };
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("DROP FUNCTION brx_save_record")));
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("DELETE FROM brx_meta WHERE key = 'schema_version'")));
    ASSERT_EQ(version(), QStringLiteral("none"));

    auto old = db.open(Database::alice());
    ASSERT_TRUE(old.ok()) << old.error().description.toStdString();
    auto store = std::move(old.value());
    ASSERT_TRUE(store->saveZone(kZone).ok());
    const Record a = store->save(status(QStringLiteral("DeviceStatus_A"), 10)).value();
    Record stale = a;
    Record current = a;
    current.setValue(QStringLiteral("percentage"), 11.0);
    ASSERT_TRUE(store->save(current).ok());
    EXPECT_EQ(store->save(stale).error().code, ErrorCode::ServerRecordChanged);
    const QByteArray token = store->fetchChanges(kZone, {}).value().token;

    // Installed twice: the second time finds nothing left to do.
    for (int install = 0; install < 2; ++install) {
        auto migrated = installPostgresSchema(cluster.uri(database));
        ASSERT_TRUE(migrated.ok()) << migrated.error().description.toStdString();
        EXPECT_EQ(version(), QStringLiteral("7"));
    }

    // The store opened before goes on as it was; one opened now saves through the migrated schema.
    Record b = status(QStringLiteral("DeviceStatus_B"), 20);
    ASSERT_TRUE(store->save(b).ok());
    auto fresh = db.open(Database::alice()).value();
    Record edited = fresh->fetch(inZone(QStringLiteral("DeviceStatus_A"))).value();
    EXPECT_EQ(edited.doubleValue(QStringLiteral("percentage")), 11.0);
    edited.setValue(QStringLiteral("percentage"), 12.0);
    ASSERT_TRUE(fresh->save(edited).ok());
    EXPECT_EQ(fresh->save(stale).error().code, ErrorCode::ServerRecordChanged);

    // The token given before the migration reads exactly what changed after it, in order.
    auto since = fresh->fetchChanges(kZone, token);
    ASSERT_TRUE(since.ok()) << since.error().description.toStdString();
    ASSERT_EQ(since.value().changed.size(), 2u);
    EXPECT_EQ(since.value().changed[0].id().name, QStringLiteral("DeviceStatus_B"));
    EXPECT_EQ(since.value().changed[1].id().name, QStringLiteral("DeviceStatus_A"));
    EXPECT_EQ(since.value().changed[1].doubleValue(QStringLiteral("percentage")), 12.0);
}

// The server's quota is its owner's setting: a user's role can neither raise it nor write past it,
// through the store's save or with SQL of its own, and a client's own quota only lowers it.
TEST(PostgresRecordStore, TheServersQuotaHoldsForEveryRoleAndAClientsOnlyLowersIt) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    harness::PostgresCluster& cluster = storetest::cluster();
    const QString database = db.postgresDatabase();
    ASSERT_TRUE(cluster.exec(
        database, QStringLiteral("INSERT INTO brx_server_settings (key, value) VALUES ('quota_bytes', 1500)")));
    const QString asAlice = QStringLiteral("SET ROLE brx_alice; ");
    for (const char* raise :
         {"UPDATE brx_server_settings SET value = 0", "DELETE FROM brx_server_settings",
          "INSERT INTO brx_server_settings VALUES ('other', 1)",
          "ALTER TABLE brx_records DISABLE TRIGGER brx_server_quota", "DROP TRIGGER brx_server_quota ON brx_records"})
        EXPECT_FALSE(cluster.exec(database, asAlice + QString::fromLatin1(raise))) << raise;
    EXPECT_EQ(cluster.scalar(database, QStringLiteral("SELECT value FROM brx_server_settings")),
              QStringLiteral("1500"));

    StoreSettings generous = db.settings(Database::alice());
    generous.quotaBytes = 1'000'000;
    auto store = openStore(generous).value();
    ASSERT_TRUE(store->saveZone(kZone).ok());
    Record first = status(QStringLiteral("DeviceStatus_A"), 10);
    first.setValue(QStringLiteral("calendarRulesJSON"), QString(800, QLatin1Char('x')));
    ASSERT_TRUE(store->save(first).ok());
    Record second = status(QStringLiteral("DeviceStatus_B"), 20);
    second.setValue(QStringLiteral("calendarRulesJSON"), QString(800, QLatin1Char('y')));
    const auto refused = store->save(second);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ErrorCode::QuotaExceeded);
    EXPECT_EQ(refused.error().description,
              QStringLiteral("The account's storage quota of 1500 bytes, set on the server, is full"));
    EXPECT_EQ(store->fetch(inZone(QStringLiteral("DeviceStatus_B"))).error().code, ErrorCode::UnknownItem);
    // Nor past it with a statement of the role's own.
    EXPECT_FALSE(cluster.exec(database, asAlice + QStringLiteral("INSERT INTO brx_records (owner, zone, name, type, "
                                                                 "seq, size, origin) VALUES ('brx_alice', 'z', "
                                                                 "'n', 't', 1, 5000, 'o')")));

    // A client's quota below the server's holds first.
    StoreSettings small = db.settings(Database::alice());
    small.quotaBytes = 500;
    auto limited = openStore(small).value();
    Record third = status(QStringLiteral("DeviceStatus_C"), 30);
    third.setValue(QStringLiteral("calendarRulesJSON"), QString(100, QLatin1Char('z')));
    const auto lowered = limited->save(third);
    ASSERT_FALSE(lowered.ok());
    EXPECT_EQ(lowered.error().code, ErrorCode::QuotaExceeded);
    EXPECT_EQ(lowered.error().description, QStringLiteral("The account's storage quota is full"));

    // Raised by the owner, the same save goes through; lowered again, the quota holds again; taken
    // away, nothing of the server's holds the account.
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("UPDATE brx_server_settings SET value = 10000")));
    EXPECT_TRUE(store->save(second).ok());
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("UPDATE brx_server_settings SET value = 1500")));
    Record fourth = status(QStringLiteral("DeviceStatus_D"), 40);
    fourth.setValue(QStringLiteral("calendarRulesJSON"), QString(800, QLatin1Char('w')));
    EXPECT_EQ(store->save(fourth).error().code, ErrorCode::QuotaExceeded);
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("DELETE FROM brx_server_settings")));
    EXPECT_TRUE(store->save(fourth).ok());
}

// The quotas count the bytes the server holds, not a size the client declares: a role that writes a
// false size, by its own SQL or through the save function, or a deleted record that still holds its
// fields, is refused; and a row stored with a false size before the server checked sizes counts by
// its bytes.
TEST(PostgresRecordStore, AFalseSizeIsRefusedAndTheQuotaCountsTheStoredBytes) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    harness::PostgresCluster& cluster = storetest::cluster();
    const QString database = db.postgresDatabase();
    auto store = db.open(Database::alice()).value();
    ASSERT_TRUE(store->saveZone(kZone).ok());
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 10)).ok());

    const QString asAlice = QStringLiteral("SET ROLE brx_alice; ");
    const auto megabytes = [](int n) {
        return QStringLiteral("'{\"d\":\"' || repeat('x', %1) || '\"}'").arg(n * 1024 * 1024);
    };
    const QString insert = QStringLiteral("INSERT INTO brx_records (owner, zone, name, type, fields, seq, size, "
                                          "deleted, origin) VALUES ('brx_alice', '%1', '%2', 'DeviceStatus', %3, "
                                          "1000, %4, %5, 'o')");
    const struct {
        const char* what;
        QString statement;
    } forged[] = {
        {"size 0 with 1 MB of fields",
         insert.arg(kZone, QStringLiteral("F1"), megabytes(1), QStringLiteral("0"), QStringLiteral("0"))},
        {"a size of -9e18", insert.arg(kZone, QStringLiteral("F2"), megabytes(5),
                                       QStringLiteral("-9000000000000000000"), QStringLiteral("0"))},
        {"a size one byte short",
         insert.arg(kZone, QStringLiteral("F3"), QStringLiteral("'{}'"), QStringLiteral("3"), QStringLiteral("0"))},
        {"a deleted record holding 1 MB",
         insert.arg(kZone, QStringLiteral("F4"), megabytes(1), QStringLiteral("0"), QStringLiteral("1"))},
        {"a stored record's size set to 0",
         QStringLiteral("UPDATE brx_records SET size = 0 WHERE name = 'DeviceStatus_A'")},
        {"p_size 0 through the save function with 2 MB",
         QStringLiteral("SELECT brx_save_record('brx_alice', '%1', true, 'F5', 'DeviceStatus', %2, NULL, 0, '', "
                        "false, 'o', 0, 'brx_x')")
             .arg(kZone, megabytes(2))},
    };
    for (const auto& attempt : forged)
        EXPECT_FALSE(cluster.exec(database, asAlice + attempt.statement)) << attempt.what;
    EXPECT_EQ(cluster.scalar(database, QStringLiteral("SELECT COUNT(*) FROM brx_records")), QStringLiteral("1"));
    // The size the store writes is the server's count, to the byte, for text beyond ASCII too.
    Record accented = status(QStringLiteral("DeviceStatus_É"), 20);
    accented.setValue(QStringLiteral("deviceName"), QStringLiteral("Zoë’s MacBook 🔋"));
    accented.setEncryptedValue(QStringLiteral("secret"), QByteArray("sealed"));
    ASSERT_TRUE(store->save(accented).ok());
    ASSERT_TRUE(store->remove(inZone(QStringLiteral("DeviceStatus_A"))).ok());

    // A row of an install from before the check, 1 MB stored under a size of 1: the quota counts its
    // megabyte once the schema is installed again.
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("ALTER TABLE brx_records DROP CONSTRAINT "
                                                      "brx_records_size_is_stored_bytes")));
    ASSERT_TRUE(cluster.exec(database, asAlice + insert.arg(kZone, QStringLiteral("Old"), megabytes(1),
                                                            QStringLiteral("1"), QStringLiteral("0"))));
    ASSERT_TRUE(installPostgresSchema(cluster.uri(database)).ok());
    StoreSettings ownQuota = db.settings(Database::alice());
    ownQuota.quotaBytes = 1'000'000;
    EXPECT_EQ(openStore(ownQuota).value()->save(status(QStringLiteral("DeviceStatus_B"), 30)).error().code,
              ErrorCode::QuotaExceeded);
    ASSERT_TRUE(cluster.exec(
        database, QStringLiteral("INSERT INTO brx_server_settings (key, value) VALUES ('quota_bytes', 1000000)")));
    EXPECT_EQ(store->save(status(QStringLiteral("DeviceStatus_B"), 30)).error().code, ErrorCode::QuotaExceeded);
    ASSERT_TRUE(cluster.exec(database, asAlice + QStringLiteral("DELETE FROM brx_records WHERE name = 'Old'")));
    EXPECT_TRUE(store->save(status(QStringLiteral("DeviceStatus_B"), 30)).ok());
}

// The schema file is the one the store installs: run by an owner with psql, as the README says, on
// an empty database, it makes a store the users' roles sync in, and running it again (an upgrade)
// keeps their records.
TEST(PostgresRecordStore, TheSchemaFileRunWithPsqlMakesAStoreTheUsersRolesUse) {
    const Database roles(Backend::Postgres); // the server, and the users' roles on it
    ASSERT_TRUE(roles.ready());
    harness::PostgresCluster& cluster = storetest::cluster();
    const QString database = QStringLiteral("brx_by_hand");
    ASSERT_TRUE(cluster.exec(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE ") + database));
    const auto runFile = [&] {
        QProcess psql;
        psql.setProcessChannelMode(QProcess::MergedChannels);
        psql.start(QStringLiteral("psql"),
                   {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                    QStringLiteral("-d"), cluster.uri(database), QStringLiteral("-f"),
                    QStringLiteral(BRX_POSTGRES_SCHEMA_FILE)});
        const bool ran = psql.waitForFinished(60000) && psql.exitStatus() == QProcess::NormalExit;
        const QString said = QString::fromUtf8(psql.readAll());
        EXPECT_TRUE(ran && psql.exitCode() == 0) << said.toStdString();
        EXPECT_TRUE(said.isEmpty()) << said.toStdString();
    };
    runFile();
    EXPECT_EQ(QString::fromUtf8(platform::cloud::postgresSchema()), [] {
        QFile file(QStringLiteral(BRX_POSTGRES_SCHEMA_FILE));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }());

    StoreSettings settings;
    settings.encryptionKey = Database::key();
    settings.location = cluster.uri(database, Database::alice());
    auto store = openStore(settings);
    ASSERT_TRUE(store.ok()) << store.error().description.toStdString();
    ASSERT_TRUE(store.value()->saveZone(kZone).ok());
    ASSERT_TRUE(store.value()->save(status(QStringLiteral("DeviceStatus_A"), 41)).ok());
    runFile();
    EXPECT_EQ(cluster.scalar(database, QStringLiteral("SELECT value FROM brx_meta WHERE key = 'schema_version'")),
              QStringLiteral("7"));
    EXPECT_EQ(store.value()
                  ->fetch(inZone(QStringLiteral("DeviceStatus_A")))
                  .value()
                  .doubleValue(QStringLiteral("percentage")),
              41);
}

TEST(PostgresRecordStore, AStoppedServerFailsAsANetworkErrorAndIsReachedAgainAfter) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    auto store = db.open(Database::alice()).value();
    PushCounter pushes;
    auto listener = listenToTheAccount(*store, pushes);
    ASSERT_TRUE(listener.ok()) << listener.error().description.toStdString();

    ASSERT_TRUE(storetest::cluster().stopServer());
    auto failed = store->save(status(QStringLiteral("DeviceStatus_A"), 1));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().code == ErrorCode::NetworkFailure ||
                failed.error().code == ErrorCode::NetworkUnavailable)
        << failed.error().number();
    ASSERT_TRUE(storetest::cluster().startServer());
    EXPECT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 2)).ok());
    // The listener comes back by itself and says once that it may have missed changes.
    EXPECT_TRUE(pushes.waitFor(1, std::chrono::seconds(60)));
}

// The listener's connection breaks while it asks whether the account is subscribed (the server
// ended it mid-query, as a stopping server does): the listener connects again by itself, says that it
// may have missed changes, and hears the next ones.
TEST_F(PostgresAccountListening, AListenerWhoseConnectionBreaksWhileItChecksTheSubscriptionListensAgain) {

    // An administrator's session holds the subscriptions, so the listener's check of them waits.
    AdminSession holder(db);
    ASSERT_TRUE(holder.connected()) << holder.error();
    ASSERT_TRUE(holder.run(QStringLiteral("BEGIN")));
    ASSERT_TRUE(holder.run(QStringLiteral("LOCK TABLE brx_subscriptions IN ACCESS EXCLUSIVE MODE")));
    ASSERT_TRUE(other->save(status(QStringLiteral("DeviceStatus_B"), 1)).ok());
    AdminSession watcher(db);
    ASSERT_TRUE(watcher.connected()) << watcher.error();
    QString pid;
    QElapsedTimer waited;
    waited.start();
    while (watcher.run(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                                      "wait_event_type = 'Lock' AND query LIKE 'SELECT 1 FROM brx_subscriptions%'"),
                       &pid) &&
           pid.isEmpty() && waited.elapsed() < 60000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(pid.isEmpty()) << "the listener never checked the subscription";
    ASSERT_TRUE(watcher.run(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid)));
    ASSERT_TRUE(holder.run(QStringLiteral("COMMIT")));

    ASSERT_TRUE(pushes.waitFor(1, std::chrono::seconds(60))) << "the listener did not come back";
    const int before = pushes.count();
    ASSERT_TRUE(other->save(status(QStringLiteral("DeviceStatus_C"), 2)).ok());
    EXPECT_TRUE(pushes.waitFor(before + 1, std::chrono::seconds(60))) << "the listener hears no new change";
}

// A statement held up by a lock that another session keeps is ended by the server once the
// connection's time-out has passed, and the store answers as for any server trouble, which the sync
// retries; once the lock goes, the same store saves and reads again.
TEST(PostgresRecordStore, AStatementHeldUpPastTheTimeOutEndsAsARetryableServerError) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    StoreSettings settings = db.settings(Database::alice());
    settings.statementTimeoutMs = 300;
    auto opened = openStore(settings);
    ASSERT_TRUE(opened.ok()) << opened.error().description.toStdString();
    auto store = std::move(opened.value());
    ASSERT_TRUE(store->saveZone(kZone).ok());
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 1)).ok());

    // Another session keeps the records locked until it ends its transaction.
    AdminSession holder(db);
    ASSERT_TRUE(holder.connected()) << holder.error();
    ASSERT_TRUE(holder.run(QStringLiteral("BEGIN")));
    ASSERT_TRUE(holder.run(QStringLiteral("LOCK TABLE brx_records IN ACCESS EXCLUSIVE MODE")));

    const struct {
        const char* name;
        std::function<std::optional<Error>()> call;
    } calls[] = {
        {"save",
         [&] {
             auto saved = store->save(status(QStringLiteral("DeviceStatus_B"), 2));
             return saved.ok() ? std::nullopt : std::optional<Error>(saved.error());
         }},
        {"fetch",
         [&] {
             auto fetched = store->fetch(inZone(QStringLiteral("DeviceStatus_A")));
             return fetched.ok() ? std::nullopt : std::optional<Error>(fetched.error());
         }},
    };
    for (const auto& call : calls) {
        QElapsedTimer elapsed;
        elapsed.start();
        const std::optional<Error> error = call.call();
        ASSERT_TRUE(error) << call.name;
        EXPECT_EQ(error->code, ErrorCode::ServiceUnavailable) << call.name << ": " << error->description.toStdString();
        // Ended by the time-out, not before it: the server counts its 300 ms on its own clock from a
        // moment of its own, which this side's millisecond count can see as a millisecond or so less.
        EXPECT_GE(elapsed.elapsed(), 250) << call.name;
    }

    // The save that timed out left nothing behind.
    ASSERT_TRUE(holder.run(QStringLiteral("COMMIT")));
    auto saved = store->save(status(QStringLiteral("DeviceStatus_B"), 3));
    ASSERT_TRUE(saved.ok()) << saved.error().description.toStdString();
    EXPECT_EQ(store->fetch(inZone(QStringLiteral("DeviceStatus_B"))).value().doubleValue(QStringLiteral("percentage")),
              3);
}

// Another role of the server can neither hear when the account's Macs save nor make them fetch:
// the account's channel is not one it can name. Its best guess is the channel a name of the role
// alone gives, which every role can work out.
TEST_F(PostgresAccountListening, AnotherRoleCanNeitherHearNorCauseTheAccountsPushes) {

    const QString guessed =
        QStringLiteral("brx_") +
        QString::fromLatin1(
            QCryptographicHash::hash(Database::alice().toUtf8(), QCryptographicHash::Sha256).toHex().left(40));
    AdminSession bob(db);
    ASSERT_TRUE(bob.connected()) << bob.error();
    ASSERT_TRUE(bob.run(QStringLiteral("SET ROLE brx_bob")));
    ASSERT_TRUE(bob.run(QStringLiteral("LISTEN \"%1\"").arg(guessed)));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(bob.run(QStringLiteral("NOTIFY \"%1\", 'forged'").arg(guessed)));
    EXPECT_FALSE(pushes.waitFor(1, std::chrono::seconds(3))) << "a forged notice made the account fetch";
    const int ownNotices = bob.notices(); // bob's own, which his session hears back
    EXPECT_EQ(ownNotices, 20);

    // The account's own change still pushes; bob hears nothing of it.
    ASSERT_TRUE(other->save(status(QStringLiteral("DeviceStatus_B"), 1)).ok());
    ASSERT_TRUE(pushes.waitFor(1));
    QElapsedTimer waited;
    waited.start();
    int heard = 0;
    while (heard == 0 && waited.elapsed() < 2000) {
        heard = bob.notices();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(heard, 0) << "another role heard the account's save";
}

// A status save over the copy its client saved last carries the record in its notice, so the
// account's other Macs take it from the push: sealed under the account's key, so that a session of
// another role that learned the channel's name (here bob, told it) hears nothing of it. Sent again
// under a later change number it carries nothing, and a record too large for a notice is left to
// the read.
TEST_F(PostgresAccountListening, ASaveOverItsLastCopyCarriesTheRecordSealedInItsNotice) {
    const QString channel = postgresPushChannel(Database::key(), Database::alice());
    AdminSession bob(db);
    ASSERT_TRUE(bob.connected()) << bob.error();
    ASSERT_TRUE(bob.run(QStringLiteral("SET ROLE brx_bob")));
    ASSERT_TRUE(bob.run(QStringLiteral("LISTEN \"%1\"").arg(channel)));

    const RecordID id = inZone(QStringLiteral("DeviceStatus_B"));
    const auto saveStatus = [&](double percentage, const QString& note) {
        return other->fetchAndSave(id, [&](const Result<Record>& stored) {
            Record record = stored.ok() ? stored.value() : status(id.name, 0);
            record.setValue(QStringLiteral("percentage"), percentage);
            record.setValue(QStringLiteral("deviceName"), QStringLiteral("Alice's MacBook"));
            record.setValue(QStringLiteral("note"), note);
            record.setEncryptedValue(QStringLiteral("secret"), QByteArrayLiteral("the account's own"));
            return record;
        });
    };
    const auto pushOf = [&](std::int64_t change) -> std::optional<Push> {
        if (!pushes.waitForChange(change))
            return std::nullopt;
        for (const Push& push : pushes.pushes()) {
            if (push.change == change)
                return push;
        }
        return std::nullopt;
    };

    // The first save reads the record and writes it: its push is the change number alone, and the
    // listening client reads what it names.
    const std::int64_t first = tagNumber(saveStatus(1, {}));
    ASSERT_GT(first, 0);
    ASSERT_TRUE(pushOf(first));
    auto read = store->fetchChanges(kZone, {});
    ASSERT_TRUE(read.ok());

    // The next writes over that copy and carries it.
    const std::int64_t second = tagNumber(saveStatus(2, {}));
    const std::optional<Push> carrying = pushOf(second);
    ASSERT_TRUE(carrying);
    ASSERT_EQ(carrying->carried.size(), 1u);
    const CarriedChange& carried = carrying->carried.front();
    EXPECT_EQ(carried.zone, kZone);
    EXPECT_EQ(carried.changes.newestChange, second);
    ASSERT_EQ(carried.changes.changed.size(), 1u);
    const Record& record = carried.changes.changed.front();
    EXPECT_EQ(record.id(), id);
    EXPECT_EQ(record.changeTag(), QString::number(second));
    EXPECT_EQ(record.doubleValue(QStringLiteral("percentage")), 2.0);
    EXPECT_EQ(record.stringValue(QStringLiteral("deviceName")), QStringLiteral("Alice's MacBook"));
    EXPECT_EQ(record.encryptedValue(QStringLiteral("secret")), QByteArrayLiteral("the account's own"));
    // Its token is the one a read of the changes since the first save would have given.
    auto after = store->fetchChanges(kZone, carried.changes.token);
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after.value().changed.empty());
    EXPECT_EQ(after.value().newestChange, second);

    // Bob hears the change numbers and sealed bytes, nothing of the record.
    QList<QByteArray> heard;
    QElapsedTimer waited;
    waited.start();
    while (heard.size() < 2 && waited.elapsed() < 20000) {
        heard += bob.noticeTexts();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(heard.size(), 2);
    EXPECT_EQ(heard[0], QByteArray::number(qint64(first)));
    EXPECT_TRUE(heard[1].startsWith(QByteArray::number(qint64(second)) + ' '));
    for (const char* plain : {"MacBook", "percentage", "account's own", "DeviceStatus"})
        EXPECT_FALSE(heard[1].contains(plain)) << plain;

    // This client's own save pushes nothing, but its record goes with the next push, before the
    // other's: the run has no change missing, and the listener's own Mac takes both.
    const RecordID own = inZone(QStringLiteral("DeviceStatus_A"));
    const auto saveOwn = [&](double percentage) {
        return store->fetchAndSave(own, [&](const Result<Record>& stored) {
            Record record = stored.ok() ? stored.value() : status(own.name, 0);
            record.setValue(QStringLiteral("percentage"), percentage);
            return record;
        });
    };
    ASSERT_TRUE(saveOwn(10).ok());
    ASSERT_TRUE(store->fetchChanges(kZone, carried.changes.token).ok());
    const std::int64_t ownChange = tagNumber(saveOwn(11));
    ASSERT_TRUE(store->fetch(id).ok()); // a statement of its own between the two
    // The other's save drops a field this time: what it carries drops it too.
    const std::int64_t third = tagNumber(other->fetchAndSave(id, [&](const Result<Record>& stored) {
        Record record = stored.value();
        record.setValue(QStringLiteral("percentage"), 3.0);
        record.removeValue(QStringLiteral("note"));
        return record;
    }));
    const std::optional<Push> both = pushOf(third);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->carried.size(), 2u);
    EXPECT_EQ(both->carried[0].changes.newestChange, ownChange);
    EXPECT_EQ(both->carried[0].changes.changed.front().doubleValue(QStringLiteral("percentage")), 11.0);
    EXPECT_EQ(both->carried[1].changes.newestChange, third);
    const Record& thirdRecord = both->carried[1].changes.changed.front();
    EXPECT_EQ(thirdRecord.fields(), other->fetch(id).value().fields());
    EXPECT_FALSE(thirdRecord.value(QStringLiteral("note")));
    EXPECT_EQ(thirdRecord.encryptedValue(QStringLiteral("secret")), QByteArrayLiteral("the account's own"));

    // A record too large for a notice is saved, and its push names the change alone.
    const std::int64_t large = tagNumber(saveStatus(4, QString(9000, QLatin1Char('x'))));
    ASSERT_GT(large, third);
    const std::optional<Push> plain = pushOf(large);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->carried.empty());

    // The carried notice sent again by bob, under the next change number, carries nothing: the record
    // it names is no longer at the copy it was saved over.
    const QByteArray replayed = QByteArray::number(qint64(large + 1)) + heard[1].mid(heard[1].indexOf(' '));
    ASSERT_TRUE(bob.run(QStringLiteral("SELECT pg_notify('%1', '%2')").arg(channel, QString::fromLatin1(replayed))));
    const std::optional<Push> replay = pushOf(large + 1);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->carried.empty());
}

// A client holds one connection to the server: its push listener waits on the session its statements
// use. A notice that comes while the client runs statements of its own (a read, a write transaction
// of two records) is taken in with their answers and still pushed.
TEST_F(PostgresAccountListening, AClientHoldsOneConnectionAndHearsPushesBetweenItsOwnStatements) {

    AdminSession watcher(db);
    ASSERT_TRUE(watcher.connected()) << watcher.error();
    QString sessions;
    ASSERT_TRUE(watcher.run(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                           "AND application_name = 'brenmoralix'"),
                            &sessions));
    EXPECT_EQ(sessions, QStringLiteral("2")) << "the store and the other client, one connection each";

    std::int64_t last = 0;
    for (int i = 1; i <= 20; ++i) {
        auto saved = other->save(status(QStringLiteral("DeviceStatus_B"), i), SavePolicy::AllKeys);
        ASSERT_TRUE(saved.ok()) << saved.error().description.toStdString();
        last = tagNumber(saved);
        if (i % 2 == 0)
            ASSERT_TRUE(store->fetchChanges(kZone, {}).ok());
        else
            ASSERT_TRUE(
                store
                    ->modify({status(QStringLiteral("DeviceStatus_A"), i), status(QStringLiteral("DeviceStatus_C"), i)},
                             {}, SavePolicy::AllKeys)
                    .ok());
    }
    EXPECT_TRUE(pushes.waitForChange(last)) << "the last change was never pushed";
}

// Row security binds only roles beneath it: the store refuses to sync as a superuser, a role that
// bypasses row security or the tables' owner, and row security is forced on the tables, so even
// their owner reads no account's rows.
TEST(PostgresRecordStore, ARoleAboveRowSecurityIsRefusedAndTheOwnerReadsNoRows) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    harness::PostgresCluster& cluster = storetest::cluster();
    const QString database = db.postgresDatabase();
    auto alice = db.open(Database::alice()).value();
    ASSERT_TRUE(alice->saveZone(kZone).ok());
    ASSERT_TRUE(alice->save(status(QStringLiteral("DeviceStatus_A"), 1)).ok());

    const QString owner = database + QStringLiteral("_owner");
    const QString bypass = database + QStringLiteral("_bypass");
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE brx_users").arg(owner)));
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("CREATE ROLE %1 LOGIN BYPASSRLS IN ROLE brx_users").arg(bypass)));
    for (const char* table : {"brx_counters", "brx_zones", "brx_records", "brx_subscriptions"})
        ASSERT_TRUE(
            cluster.exec(database, QStringLiteral("ALTER TABLE %1 OWNER TO %2").arg(QLatin1String(table), owner)));

    const struct {
        QString role;
        const char* why;
    } cases[] = {{QString(), "is a superuser"}, {bypass, "bypasses row security"}, {owner, "owns the record tables"}};
    for (const auto& c : cases) {
        StoreSettings settings = db.settings(Database::alice());
        settings.location = cluster.uri(database, c.role);
        auto opened = openStore(settings);
        ASSERT_FALSE(opened.ok()) << c.why;
        EXPECT_EQ(opened.error().code, ErrorCode::PermissionFailure) << c.why;
        EXPECT_TRUE(opened.error().description.contains(QLatin1String(c.why)))
            << opened.error().description.toStdString();
    }
    EXPECT_EQ(cluster.scalar(database, QStringLiteral("SET ROLE %1; SELECT COUNT(*) FROM brx_records").arg(owner)),
              QStringLiteral("0"));
    EXPECT_EQ(cluster.scalar(database, QStringLiteral("SET ROLE %1; SELECT COUNT(*) FROM brx_records").arg(bypass)),
              QStringLiteral("1"));
}

// What the server says beside an answer goes into the log, and a server's message of several lines
// reaches the caller as one.
TEST(PostgresRecordStore, ServerNoticesGoToTheLogAndErrorsComeAsOneLine) {
    Database db(Backend::Postgres);
    ASSERT_TRUE(db.ready());
    harness::PostgresCluster& cluster = storetest::cluster();
    const QString database = db.postgresDatabase();
    ASSERT_TRUE(cluster.exec(
        database,
        QStringLiteral("CREATE FUNCTION brx_test_say() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "IF NEW.name = 'DeviceStatus_Bad' THEN RAISE EXCEPTION 'refused' USING DETAIL = 'first line', "
                       "HINT = 'second line'; END IF; RAISE NOTICE 'noted for %', NEW.name; RETURN NEW; END $$")));
    ASSERT_TRUE(cluster.exec(database, QStringLiteral("CREATE TRIGGER brx_test_say BEFORE INSERT OR UPDATE ON "
                                                      "brx_records FOR EACH ROW EXECUTE FUNCTION brx_test_say()")));
    auto store = db.open(Database::alice()).value();
    ASSERT_TRUE(store->saveZone(kZone).ok());
    LogCapture log;
    ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 1)).ok());
    EXPECT_TRUE(log.contains(QStringLiteral("PostgreSQL: NOTICE: noted for DeviceStatus_A")))
        << log.captured().join('\n').toStdString();
    auto refused = store->save(status(QStringLiteral("DeviceStatus_Bad"), 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().description.contains(QLatin1Char('\n'))) << refused.error().description.toStdString();
    EXPECT_TRUE(refused.error().description.contains(QLatin1String("refused")));
}

TEST(PostgresRecordStore, AUriCarryingAPasswordIsRefused) {
    StoreSettings settings;
    settings.encryptionKey = Database::key();
    settings.location = QStringLiteral("postgresql://brx_alice:secret@localhost/brx");
    auto opened = openStore(settings);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, ErrorCode::InvalidArguments);
    EXPECT_FALSE(opened.error().description.contains(QLatin1String("secret")));
}

// Another client saving every 50 ms (as many Macs saving in turn do) pushes about once a settle
// time, not once a save: the first save after a quiet time at once, the others together at the end
// of the settle time, and the burst's last save is announced.
TEST(SqliteRecordStore, SavesOfAnotherClientInTurnPushAboutOnceASettleTime) {
    using Clock = std::chrono::steady_clock;
    Database db(Backend::Sqlite);
    ASSERT_TRUE(db.ready());
    auto store = db.open(Database::alice()).value();
    ASSERT_TRUE(store->saveZone(kZone).ok());
    ASSERT_TRUE(store->saveSubscription({QStringLiteral("brenmoralix-changes"), SubscriptionKind::Database}).ok());
    std::mutex mutex;
    std::condition_variable pushed;
    std::vector<Clock::time_point> pushes;
    auto listener = store->listen([&](const Push&) {
        std::lock_guard lock(mutex);
        pushes.push_back(Clock::now());
        pushed.notify_all();
    });
    ASSERT_TRUE(listener.ok()) << listener.error().description.toStdString();
    const auto pushesSince = [&](Clock::time_point since) {
        return int(std::count_if(pushes.begin(), pushes.end(), [&](Clock::time_point at) { return at >= since; }));
    };
    auto other = db.open(Database::alice()).value();

    const Clock::time_point start = Clock::now();
    Clock::time_point lastSave;
    for (int i = 0; i < 20; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lastSave = Clock::now();
        ASSERT_TRUE(other->save(status(QStringLiteral("DeviceStatus_M%1").arg(i), i)).ok());
    }
    const double burstSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(pushed.wait_for(lock, std::chrono::seconds(20), [&] { return pushesSince(lastSave) > 0; }))
        << "the last save is announced";
    // Until no push has come for two settle times.
    for (std::size_t seen = pushes.size();
         pushed.wait_for(lock, 2 * kSqlitePushSettle, [&] { return pushes.size() > seen; }); seen = pushes.size()) {
    }
    const double settleSeconds = std::chrono::duration<double>(kSqlitePushSettle).count();
    EXPECT_LE(pushesSince(start), 2 + int(std::ceil(burstSeconds / settleSeconds))) << burstSeconds << " s";
    EXPECT_GE(pushesSince(start), 1);
}

// Builds before block counting share files with this one: each counts in the counter row alone.
TEST(SqliteRecordStore, ABuildCountingInTheCounterRowAndThisOneNeverGiveANumberTwice) {
    Database db(Backend::Sqlite);
    auto store = db.open(Database::alice()).value();
    ASSERT_TRUE(store->saveZone(kZone).ok());
    RawSqlite previous(db.sqlitePath());
    const QByteArray start = store->fetchChanges(kZone, {}).value().token;
    std::int64_t highest = 0;
    for (int round = 0; round < 3; ++round) {
        const auto mine =
            store->save(status(QStringLiteral("DeviceStatus_New%1").arg(round), round), SavePolicy::AllKeys);
        ASSERT_TRUE(mine.ok());
        EXPECT_GT(tagNumber(mine), highest);
        // What the earlier build reads for its next number is above all this one gave out.
        EXPECT_GE(previous.number("SELECT seq FROM brx_counters WHERE owner = 'brx_alice'"), tagNumber(mine));
        const std::int64_t theirs =
            previous.saveAsPreviousBuild(Database::alice(), QStringLiteral("DeviceStatus_Old%1").arg(round));
        EXPECT_GT(theirs, tagNumber(mine));
        highest = theirs;
    }
    // The change feed from before gives every save of both builds.
    const auto changes = store->fetchChanges(kZone, start);
    ASSERT_TRUE(changes.ok());
    EXPECT_EQ(changes.value().changed.size(), 6u);
}

TEST(SqliteRecordStore, AFileOfTheBuildBeforeBlockCountingOpensAndKeepsCounting) {
    Database db(Backend::Sqlite);
    {
        RawSqlite previous(db.sqlitePath());
        ASSERT_TRUE(previous.exec(QStringLiteral("PRAGMA journal_mode=WAL")));
        for (const QString& statement : SqlRecordStore::schemaStatements())
            ASSERT_TRUE(previous.exec(statement)) << statement.toStdString();
        ASSERT_TRUE(previous.exec(QStringLiteral("INSERT INTO brx_meta VALUES ('store_id', 'earlier-file');"
                                                 "INSERT INTO brx_zones VALUES ('brx_alice', 'BrenmoralixSync');"
                                                 "INSERT INTO brx_counters VALUES ('brx_alice', 40)")));
        ASSERT_EQ(previous.saveAsPreviousBuild(Database::alice(), QStringLiteral("DeviceStatus_Old")), 41);
    }
    auto store = db.open(Database::alice());
    ASSERT_TRUE(store.ok()) << store.error().description.toStdString();
    const auto old = store.value()->fetch(inZone(QStringLiteral("DeviceStatus_Old")));
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old.value().doubleValue(QStringLiteral("percentage")), 5.0);
    EXPECT_EQ(old.value().changeTag(), QStringLiteral("41"));
    Record edited = old.value();
    edited.setValue(QStringLiteral("percentage"), 6.0);
    const auto saved = store.value()->save(edited);
    ASSERT_TRUE(saved.ok());
    EXPECT_GT(tagNumber(saved), 41);
}

TEST(SqliteRecordStore, AFileThatIsNotADatabaseIsAClearErrorAndIsLeftAsItWas) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("records.sqlite"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray content(4096, 'z');
    file.write(content);
    file.close();
    StoreSettings settings;
    settings.encryptionKey = Database::key();
    settings.location = path;
    auto opened = openStore(settings);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, ErrorCode::BadDatabase);
    EXPECT_TRUE(opened.error().description.contains(path));
    QFile again(path);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(again.readAll(), content);
}

TEST(SqliteRecordStore, AReadOnlyDatabaseIsAClearErrorAndIsLeftAsItWas) {
    Database db(Backend::Sqlite);
    {
        auto store = db.open(Database::alice()).value();
        ASSERT_TRUE(store->saveZone(kZone).ok());
        ASSERT_TRUE(store->save(status(QStringLiteral("DeviceStatus_A"), 42)).ok());
    }
    // The file's own header marks it read-only (write version 3), which holds for root as well.
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.sqlitePath().toUtf8().constData(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        QFile file(db.sqlitePath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(18);
        file.write(QByteArray("\x03", 1));
    }
    auto opened = db.open(Database::alice());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, ErrorCode::PermissionFailure);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.sqlitePath().toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM brx_records", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
    }
}

// The stored text of plain fields is what Qt's JSON writer made before it was written directly:
// files read the same whichever build wrote them, and read back to the same values.
TEST(StoredFields, AreTheTextQtsWriterMakesAndReadBackAsTheyWere) {
    const QString surrogatePair = QString::fromUtf8("\xf0\x9f\x94\x8b"); // a battery, outside the BMP
    const QString loneSurrogate(QChar(0xd834));
    const std::vector<std::pair<const char*, FieldValue>> values{
        {"fraction", 81.5},
        {"whole double", 12.0},
        {"small", 1e-7},
        {"huge", 1e300},
        {"negative", -0.25},
        {"integer", std::int64_t(-9'007'199'254'740'993)},
        {"bool", false},
        {"quotes and escapes", QStringLiteral("a\"b\\c/d\n\t\r\b\f\x01\x1f\x7f")},
        {"non-ASCII", QStringLiteral("Ada’s Mac é ") + surrogatePair},
        {"lone surrogate", loneSurrogate},
        {"date", platform::WallTime(std::chrono::milliseconds(1'765'000'000'123))},
        {"list", QStringList{QStringLiteral("A"), QStringLiteral("\"B\""), QString()}},
        {"bytes", QByteArray("\0\1\xff", 3)},
    };
    for (const auto& [name, value] : values) {
        QMap<QString, FieldValue> fields{{QStringLiteral("key \"") + QLatin1String(name) + QLatin1Char('"'), value},
                                         {QStringLiteral("another"), true}};
        QJsonObject reference;
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
            QJsonObject entry;
            std::visit(
                [&entry](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, double>)
                        entry.insert(QStringLiteral("double"), v);
                    else if constexpr (std::is_same_v<T, std::int64_t>)
                        entry.insert(QStringLiteral("int"), QString::number(v));
                    else if constexpr (std::is_same_v<T, bool>)
                        entry.insert(QStringLiteral("bool"), v);
                    else if constexpr (std::is_same_v<T, QString>)
                        entry.insert(QStringLiteral("string"), v);
                    else if constexpr (std::is_same_v<T, platform::WallTime>)
                        entry.insert(
                            QStringLiteral("date"),
                            QString::number(
                                std::chrono::duration_cast<std::chrono::milliseconds>(v.time_since_epoch()).count()));
                    else if constexpr (std::is_same_v<T, QStringList>)
                        entry.insert(QStringLiteral("strings"), QJsonArray::fromStringList(v));
                    else
                        entry.insert(QStringLiteral("bytes"), QString::fromLatin1(v.toBase64()));
                },
                *it);
            reference.insert(it.key(), entry);
        }
        const QByteArray text = encodeFields(fields);
        EXPECT_EQ(text, QJsonDocument(reference).toJson(QJsonDocument::Compact)) << name;
        QString why;
        const auto back = decodeFields(QJsonDocument::fromJson(text).object(), &why);
        ASSERT_TRUE(back) << name << ": " << why.toStdString();
        EXPECT_EQ(*back, fields) << name;
    }
}

} // namespace
