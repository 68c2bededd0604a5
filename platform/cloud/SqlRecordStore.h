#pragma once

#include "platform/cloud/RecordStore.h"
#include "platform/cloud/SqlSession.h"
#include "platform/log/Logger.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace platform::cloud {

// The record store's logic over one SQL session: the schema's tables, change tags and the change
// feed from the account's counter, the three save policies, the quota and the sealed fields. The
// backends add the connection, the push and what their database says differently.
class SqlRecordStore : public RecordStore {
public:
    Result<AccountStatus> accountStatus() override;
    Result<Done> saveZone(const QString& zone) override;
    Result<Done> deleteZone(const QString& zone) override;
    Result<std::vector<Zone>> allZones() override;
    Result<Record> fetch(const RecordID& id) override;
    Result<std::vector<Record>> modify(const std::vector<Record>& saves, const std::vector<RecordID>& deletions,
                                       SavePolicy policy) override;
    Result<Record> fetchAndSave(const RecordID& id, const std::function<Record(const Result<Record>&)>& edit,
                                SavePolicy policy) override;
    Result<ZoneChanges> fetchChanges(const QString& zone, const QByteArray& token) override;
    Result<Done> saveSubscription(const Subscription& subscription) override;
    Result<std::vector<Subscription>> allSubscriptions() override;
    Result<Done> deleteSubscription(const QString& id) override;
    QString accountName() const override { return account_; }

    // The statements that make the tables, shared by both databases.
    static QStringList schemaStatements();

    // A stored row as the record it holds: its fields read, its sealed ones opened under the
    // account's `key` (each bound to its place in `account`, and named among the record's unreadable
    // keys when it does not open). Nothing, and `problem` says why, when the row is none this program
    // writes or cannot be read. Thread-safe: it reads nothing but its arguments.
    static std::optional<Record> decodeRow(const QByteArray& key, const QString& account, const RecordID& id,
                                           const QString& type, const std::optional<QString>& fields,
                                           const std::optional<QString>& sealed, const QString& seq, QString* problem);
    // The change token of the zone `zone` of the database `storeID` that stands at change `seq`.
    static QByteArray changeToken(const QString& storeID, const QString& zone, std::int64_t seq);

    // Past these a stored record is none this program writes (a status record is a few hundred
    // characters, the largest a few tens of kilobytes): a read leaves it out, with a short line.
    static constexpr qsizetype kMaximumRecordNameLength = 128;
    static constexpr qsizetype kMaximumStoredRecordLength = 1024 * 1024; // bytes of its fields

protected:
    explicit SqlRecordStore(const StoreSettings& settings);

    // Reads the database's identity (for change tokens); call once the session works.
    Result<Done> start(sql::Session& session, const QString& account);
    virtual sql::Session& session() = 0;
    // The database's expression for the bytes the text column `column` holds, cheap enough to run on
    // every row a read meets: the read leaves a record out by it before anything of it is sent.
    virtual QString storedBytes(const QString& column) const {
        return QStringLiteral("length(CAST(%1 AS BLOB))").arg(column);
    }
    // Runs after a transaction that changed records under the change number `change`, before its
    // commit (PostgreSQL's notice).
    virtual Result<Done> announceChange(sql::Session& session, std::int64_t change) {
        Q_UNUSED(session);
        Q_UNUSED(change);
        return Done{};
    }
    // What a change number is taken for.
    enum class SequenceUse {
        Write,       // rows are written with it
        RemovesRows, // rows go for good in this transaction; their numbers must never be given again
    };
    // The account's next change number, inside the write transaction: above every number the
    // account used before, so a change token never passes over a later change. This default counts
    // in the account's counter row, which is what every client that shares the database reads.
    virtual Result<std::int64_t> nextSequence(SequenceUse use);
    // Runs after each write transaction, committed or undone.
    virtual void writeEnded(bool committed) { Q_UNUSED(committed); }
    // Inside a write transaction: true when nobody, this client included, has written the
    // database since this client's last committed write transaction.
    virtual bool unchangedSinceLastCommit() { return false; }
    const QString& clientID() const { return clientID_; }
    // The account's name as statements take it, converted once rather than for every statement.
    const QByteArray& accountParam() const { return accountUtf8_; }
    qint64 quotaBytes() const { return quotaBytes_; }
    // The database's identity, which its change tokens name; known once `start` has run.
    const QString& storeID() const { return storeID_; }

    // A record's fields as the database keeps them: the plain ones as JSON, the encrypted ones
    // sealed under the account's key (null when there are none), and the bytes they count for
    // the quota.
    struct StoredForm {
        QByteArray fields; // UTF-8
        sql::Param sealed;
        std::int64_t size = 0;
    };
    static Result<Done> checkSavable(const Record& record);
    // Remembers the values a stored form stands for, once it is written (see `lastRead_`).
    void rememberWritten(const RecordID& id, const StoredForm& stored, const QMap<QString, FieldValue>& values,
                         const QMap<QString, QByteArray>& encrypted);
    Result<StoredForm> storedForm(const RecordID& id, const QMap<QString, FieldValue>& fields,
                                  const QMap<QString, QByteArray>& encrypted) const;

    platform::Logger log_{QStringLiteral("CloudStore")};

private:
    Result<Done> zoneExists(const QString& zone);
    // `zoneChecked`: the record's zone was found in this transaction already.
    Result<Record> saveOne(const Record& record, SavePolicy policy, std::int64_t seq, bool zoneChecked);
    // The server's live copy with the keys `record` changed put over it, into `fields` and
    // `encrypted` (left as they are when there is no live copy).
    Result<Done> mergeChangedKeys(const Record& record, QMap<QString, FieldValue>& fields,
                                  QMap<QString, QByteArray>& encrypted);
    // A row of a read: its columns from `first` on are the type, then `fieldColumns_`.
    std::optional<Record> readRow(const RecordID& id, const sql::Row& row, std::size_t first, const QString& seq,
                                  QString* error);
    static QByteArray sealedContext(const QString& account, const RecordID& id, const QString& key);
    // Whether a stored row of `length` bytes or characters of fields is one this program may have
    // written; `problem` says why not.
    static bool withinBounds(const RecordID& id, qsizetype length, QString* problem);
    // Runs `work` in one write transaction, committed when it succeeds and rolled back otherwise.
    Result<std::vector<Record>> inWriteTransaction(const std::function<Result<std::vector<Record>>()>& work);
    Result<std::vector<Record>> modifyInTransaction(const std::vector<Record>& saves,
                                                    const std::vector<RecordID>& deletions, SavePolicy policy,
                                                    bool zoneChecked = false);

    // The columns a read takes of a record: its fields and its sealed fields, none of either when they
    // hold more than a record may, and the bytes they hold.
    QString fieldColumns_;
    QString account_;
    QByteArray accountUtf8_;
    QByteArray key_;
    qint64 quotaBytes_;
    QString storeID_;
    const QString clientID_;
    const QByteArray clientIDUtf8_;
    // The last record this client wrote or read whole, by its stored text. A status save reads
    // back the text it wrote a moment before; the same text stands for the same values (under
    // this store's key), so it is not parsed and opened again.
    struct ReadRecord {
        RecordID id;
        QString type;
        QString changeTag;
        QString fields;
        std::optional<QString> sealed;
        QMap<QString, FieldValue> values;
        QMap<QString, QByteArray> encrypted;
    };
    std::optional<ReadRecord> lastRead_;
    // The one record the running write transaction saved (none when it wrote several, or deleted
    // any), and the one the last committed transaction saved: while nobody has written the database
    // since, that is the record as stored, and a status save's read needs no statement.
    std::optional<ReadRecord> written_;
    std::optional<ReadRecord> lastCommitted_;
    void rememberRead(const RecordID& id, const QString& fields, const std::optional<QString>& sealed,
                      const QMap<QString, FieldValue>& values, const QMap<QString, QByteArray>& encrypted);
};

} // namespace platform::cloud
