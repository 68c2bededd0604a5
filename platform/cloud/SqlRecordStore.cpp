/*
 * Runs the record, zone and subscription calls as SQL over a session, with each row filed under
 * its account. `start` has to succeed first: it sets the account, the store identity and the
 * column list that later calls use. Record changes and zone deletions go through
 * `inWriteTransaction`, where one number from the account's counter is stamped on the rows
 * written, announced and committed; that number is a record's change tag and its position in the
 * feed. Reads turn rows back into records through `readRow`. `lastRead_` and `lastCommitted_` each
 * hold one record, to spare decoding it or reading it again.
 */
#include "platform/cloud/SqlRecordStore.h"

#include "platform/crypto/Crypto.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cmath>

namespace platform::cloud {
namespace {

using sql::Param;

Error error(ErrorCode code, QString description) {
    return Error{code, std::move(description), std::nullopt};
}

QString toJson(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Gives nothing both for text that does not parse and for valid JSON whose top level is not an
// object, such as "[1]", so callers have one failure to handle.
std::optional<QJsonObject> fromJson(const QString& text) {
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// The change token: which database, which zone, and the last change seen. Opaque to callers; a
// token of another zone or database is refused rather than read as a position in this one.
QByteArray encodeToken(const QString& storeID, const QString& zone, std::int64_t seq) {
    // The three texts go in through one `arg` call, which fills the places in a single pass: a
    // "%3" inside a zone's name stays as it is. Base64 keeps the line breaks out of the token that
    // callers store.
    const QString text = QStringLiteral("brx-ct1\n%1\n%2\n%3").arg(storeID, zone, QString::number(seq));
    return text.toUtf8().toBase64();
}

// Undoes `encodeToken` and checks each part against this store and zone. A token made for zone
// "notes" at change 42 splits into four lines and gives 42; asked for zone "drafts", the same
// token gives nothing, because the third line differs.
std::optional<std::int64_t> decodeToken(const QByteArray& token, const QString& storeID, const QString& zone) {
    const auto decoded = QByteArray::fromBase64Encoding(token, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QStringList parts = QString::fromUtf8(*decoded).split(QLatin1Char('\n'));
    if (parts.size() != 4 || parts[0] != QLatin1String("brx-ct1") || parts[1] != storeID || parts[2] != zone)
        return std::nullopt;
    // The number has to parse whole and be zero or more: "42x" and "-1" are both refused, so a
    // caller cannot be sent to a position before the feed's start.
    bool ok = false;
    const qint64 seq = parts[3].toLongLong(&ok);
    if (!ok || seq < 0)
        return std::nullopt;
    return seq;
}

} // namespace

// The client ID is made anew for each store object and written as `origin` on the rows it saves or
// deletes, so two stores opened by one process count as two clients.
SqlRecordStore::SqlRecordStore(const StoreSettings& settings)
    : key_(settings.encryptionKey), quotaBytes_(settings.quotaBytes),
      clientID_(QUuid::createUuid().toString(QUuid::WithoutBraces)), clientIDUtf8_(clientID_.toUtf8()) {}

// Every statement has IF NOT EXISTS, so running the list on a database that already has the tables
// changes nothing. `fields` and `sealed` may be NULL because a deleted record keeps its row with
// both cleared: that row is how the feed tells other clients of the deletion. The feed index
// serves `fetchChanges`, which filters by owner and zone and goes on from a change number.
QStringList SqlRecordStore::schemaStatements() {
    return {
        QStringLiteral("CREATE TABLE IF NOT EXISTS brx_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS brx_counters (owner TEXT PRIMARY KEY, seq BIGINT NOT NULL)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS brx_zones (owner TEXT NOT NULL, name TEXT NOT NULL, "
                       "PRIMARY KEY (owner, name))"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS brx_records (owner TEXT NOT NULL, zone TEXT NOT NULL, "
                       "name TEXT NOT NULL, type TEXT NOT NULL, fields TEXT, sealed TEXT, seq BIGINT NOT NULL, "
                       "size BIGINT NOT NULL, deleted INTEGER NOT NULL DEFAULT 0, origin TEXT NOT NULL, "
                       "PRIMARY KEY (owner, zone, name))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS brx_records_feed ON brx_records (owner, zone, seq)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS brx_records_recent ON brx_records (owner, seq)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS brx_subscriptions (owner TEXT NOT NULL, id TEXT NOT NULL, "
                       "kind INTEGER NOT NULL, PRIMARY KEY (owner, id))"),
    };
}

// Readies the store for the account. The `store_id` row must already be in `brx_meta`, as nothing
// here makes it; without it the call fails with BadDatabase, since tokens could not be tied to
// this database.
Result<Done> SqlRecordStore::start(sql::Session& session, const QString& account) {
    const QString bytes = QStringLiteral("COALESCE(%1, 0) + COALESCE(%2, 0)")
                              .arg(storedBytes(QStringLiteral("fields")), storedBytes(QStringLiteral("sealed")));
    // The length test runs in the database, so the text of an oversized record is not sent. If the
    // two columns together are one byte over the bound, both arrive as NULL while the third column
    // still gives their sum, which `readRow` checks before it decodes anything.
    const QString kept = QStringLiteral("CASE WHEN %1 > %2 THEN NULL ELSE %3 END");
    fieldColumns_ = QStringLiteral("%1, %2, %3")
                        .arg(kept.arg(bytes).arg(kMaximumStoredRecordLength).arg(QStringLiteral("fields")),
                             kept.arg(bytes).arg(kMaximumStoredRecordLength).arg(QStringLiteral("sealed")), bytes);
    account_ = account;
    accountUtf8_ = account.toUtf8();
    auto rows = session.query(QStringLiteral("SELECT value FROM brx_meta WHERE key = 'store_id'"));
    if (!rows.ok())
        return rows.error();
    if (rows.value().empty() || !rows.value()[0][0])
        return error(ErrorCode::BadDatabase, QStringLiteral("the database has no store identity"));
    storeID_ = *rows.value()[0][0];
    return Done{};
}

Result<AccountStatus> SqlRecordStore::accountStatus() {
    if (account_.isEmpty())
        return AccountStatus::NoAccount;
    // The count itself is not used: the query shows that the database answers and lets this
    // account read its tables. An account without zones is still Available.
    auto rows = session().query(QStringLiteral("SELECT COUNT(*) FROM brx_zones WHERE owner = ?"), {account_});
    if (!rows.ok())
        return rows.error();
    return AccountStatus::Available;
}

// The default zone passes without a query because it has no row in `brx_zones`: `saveZone` refuses
// to make one, and `allZones` adds it by hand.
Result<Done> SqlRecordStore::zoneExists(const QString& zone) {
    if (zone == kDefaultZone)
        return Done{};
    auto rows =
        session().query(QStringLiteral("SELECT 1 FROM brx_zones WHERE owner = ? AND name = ?"), {account_, zone});
    if (!rows.ok())
        return rows.error();
    if (rows.value().empty())
        return error(ErrorCode::ZoneNotFound, QStringLiteral("Zone \"%1\" does not exist").arg(zone));
    return Done{};
}

Result<Done> SqlRecordStore::saveZone(const QString& zone) {
    if (zone.isEmpty() || zone == kDefaultZone)
        return error(ErrorCode::InvalidArguments, QStringLiteral("\"%1\" cannot be saved as a zone").arg(zone));
    // Saving a zone that is already there does nothing and succeeds, so callers may repeat the
    // call. It takes no change number and announces nothing.
    auto rows = session().query(
        QStringLiteral("INSERT INTO brx_zones (owner, name) VALUES (?, ?) ON CONFLICT (owner, name) DO NOTHING"),
        {account_, zone});
    if (!rows.ok())
        return rows.error();
    return Done{};
}

// Removes the zone and its records in one transaction, so no other client finds records without
// their zone. A zone that does not exist is no error: the statements match no rows, and the change
// is still numbered and announced.
Result<Done> SqlRecordStore::deleteZone(const QString& zone) {
    if (zone == kDefaultZone)
        return error(ErrorCode::InvalidArguments, QStringLiteral("the default zone cannot be deleted"));
    auto deleted = inWriteTransaction([&]() -> Result<std::vector<Record>> {
        auto seq = nextSequence(SequenceUse::RemovesRows);
        if (!seq.ok())
            return seq.error();
        // The rows leave the table here, unlike a record deletion in `modifyInTransaction`, which
        // keeps a cleared row. A later `fetchChanges` therefore finds no rows for the zone and
        // answers ZoneNotFound from `zoneExists`.
        for (const QString& statement : {QStringLiteral("DELETE FROM brx_records WHERE owner = ? AND zone = ?"),
                                         QStringLiteral("DELETE FROM brx_zones WHERE owner = ? AND name = ?")}) {
            if (auto done = session().query(statement, {account_, zone}); !done.ok())
                return done.error();
        }
        // Announced before the commit, so a failed announcement undoes the deletion as well.
        if (auto announced = announceChange(session(), seq.value()); !announced.ok())
            return announced.error();
        // The empty list only fits the result type that `inWriteTransaction` shares with the
        // record saves; the caller below drops it.
        return std::vector<Record>{};
    });
    if (!deleted.ok())
        return deleted.error();
    return Done{};
}

Result<std::vector<Zone>> SqlRecordStore::allZones() {
    auto rows = session().query(QStringLiteral("SELECT name FROM brx_zones WHERE owner = ? ORDER BY name"), {account_});
    if (!rows.ok())
        return rows.error();
    // The default zone comes first and is listed even for an account that has saved no zone; the
    // others follow by name.
    std::vector<Zone> zones{Zone{QString(kDefaultZone), account_}};
    for (const auto& row : rows.value())
        zones.push_back(Zone{row[0].value_or(QString()), account_});
    return zones;
}

// `storedForm` seals and `decodeRow` opens with the context built here, so both must give the same
// bytes. A change to the parts or their order would leave every encrypted value already stored
// unopenable.
QByteArray SqlRecordStore::sealedContext(const QString& account, const RecordID& id, const QString& key) {
    // The sealed value names its place, so it cannot be moved to another record, field or account.
    return QStringLiteral("%1\n%2\n%3\n%4").arg(account, id.zone, id.name, key).toUtf8();
}

// Gives code outside this file's unnamed namespace the same token `fetchChanges` hands out, so
// that `decodeToken` accepts it.
QByteArray SqlRecordStore::changeToken(const QString& storeID, const QString& zone, std::int64_t seq) {
    return encodeToken(storeID, zone, seq);
}

// Both bounds are inclusive: a name or length exactly at its maximum passes. `problem` is written
// only when the answer is false, so a caller reads it only then.
bool SqlRecordStore::withinBounds(const RecordID& id, qsizetype length, QString* problem) {
    // A line names a record by the start of its name alone: whoever wrote it chose the name.
    if (id.name.size() > kMaximumRecordNameLength) {
        *problem = QStringLiteral("a record whose name is %1 characters long (\"%2…\") is left out")
                       .arg(id.name.size())
                       .arg(id.name.left(32));
        return false;
    }
    if (length > kMaximumStoredRecordLength) {
        *problem = QStringLiteral("record \"%1\" holds %2 bytes, more than a record may (%3): it is left out")
                       .arg(id.name)
                       .arg(length)
                       .arg(kMaximumStoredRecordLength);
        return false;
    }
    return true;
}

std::optional<Record> SqlRecordStore::readRow(const RecordID& id, const sql::Row& row, std::size_t first,
                                              const QString& seq, QString* problem) {
    // From `first` on, the columns are type, fields, sealed text and stored byte count. Queries
    // must select the type directly before `fieldColumns_`; `fetch` and `mergeChangedKeys` have
    // one column ahead of it and pass 1, `fetchChanges` has three and passes 3.
    const QString type = row[first].value_or(QString());
    const std::optional<QString>& fieldsText = row[first + 1];
    const std::optional<QString>& sealedText = row[first + 2];
    // The database sent nothing of a record past the bound: its stored length tells.
    if (!withinBounds(id, qsizetype(row[first + 3].value_or(QString()).toLongLong()), problem))
        return std::nullopt;
    // When both stored texts equal those read or written last, the decoded values are used again,
    // with no JSON parsing and no decryption. The type and change tag still come from the row, so
    // a record saved again with the same texts gets its new tag.
    if (lastRead_ && lastRead_->id == id && lastRead_->fields == fieldsText.value_or(QString()) &&
        lastRead_->sealed == sealedText)
        return Record::fromServer(type, id, seq, lastRead_->values, lastRead_->encrypted, {});
    auto record = decodeRow(key_, account_, id, type, fieldsText, sealedText, seq, problem);
    // A record with unreadable fields is not remembered: the shortcut above answers with an empty
    // list of unreadable fields and would hide them on the next read.
    if (record && record->unreadableFields().isEmpty())
        rememberRead(id, fieldsText.value_or(QString()), sealedText, record->fields(), record->encryptedValues());
    return record;
}

// Builds a record from stored text and the key alone, without touching the store's state. Broken
// JSON fails the whole record and fills `problem`, while an encrypted field that cannot be opened
// is only listed as unreadable, so the other fields still reach the caller.
std::optional<Record> SqlRecordStore::decodeRow(const QByteArray& key, const QString& account, const RecordID& id,
                                                const QString& type, const std::optional<QString>& fieldsText,
                                                const std::optional<QString>& sealedText, const QString& seq,
                                                QString* problem) {
    static const platform::Logger log(QStringLiteral("CloudStore"));
    // Characters, never more than the bytes they take: what a read let through is within this too.
    if (!withinBounds(id, (fieldsText ? fieldsText->size() : 0) + (sealedText ? sealedText->size() : 0), problem))
        return std::nullopt;
    QMap<QString, FieldValue> fields;
    // NULL or empty text means a record without plain fields, which is not an error.
    if (fieldsText && !fieldsText->isEmpty()) {
        const auto object = fromJson(*fieldsText);
        QString why;
        const auto decoded = object ? decodeFields(*object, &why) : std::nullopt;
        if (!decoded) {
            *problem = QStringLiteral("record \"%1\" cannot be read: %2")
                           .arg(id.name, object ? why.left(120) : QStringLiteral("its fields are not a JSON object"));
            return std::nullopt;
        }
        fields = *decoded;
    }
    QMap<QString, QByteArray> encrypted;
    QStringList unreadable;
    if (sealedText && !sealedText->isEmpty()) {
        const auto object = fromJson(*sealedText);
        if (!object) {
            *problem =
                QStringLiteral("record \"%1\" cannot be read: its encrypted fields are not a JSON object").arg(id.name);
            return std::nullopt;
        }
        for (auto it = object->constBegin(); it != object->constEnd(); ++it) {
            const auto box =
                QByteArray::fromBase64Encoding(it->toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
            // A value that is not clean base64 is handled like one that fails to open: both end as
            // an empty `opened`, and the field's name goes to the unreadable list.
            const auto opened =
                box ? crypto::aesGcmOpen(key, *box, sealedContext(account, id, it.key())) : std::nullopt;
            if (opened) {
                encrypted.insert(it.key(), *opened);
            } else {
                unreadable.append(it.key());
                log.error(QStringLiteral("Encrypted field \"%1\" of record \"%2\" cannot be opened (another key, or "
                                         "a truncated or altered value)")
                              .arg(it.key().left(64), id.name));
            }
        }
    }
    return Record::fromServer(type, id, seq, std::move(fields), std::move(encrypted), std::move(unreadable));
}

void SqlRecordStore::rememberWritten(const RecordID& id, const StoredForm& stored,
                                     const QMap<QString, FieldValue>& values,
                                     const QMap<QString, QByteArray>& encrypted) {
    // What was written is what the next read of this record finds, most often this client's own.
    const auto* sealed = std::get_if<QString>(&stored.sealed);
    // A record without encrypted fields is stored with NULL in `sealed`, so it is remembered as an
    // absent value; an empty string would not compare equal to the NULL `readRow` gets back.
    rememberRead(id, QString::fromUtf8(stored.fields), sealed ? std::optional<QString>(*sealed) : std::nullopt, values,
                 encrypted);
}

// Keeps one record and replaces the one before it. The type and tag stay empty because `readRow`
// takes both from the row.
void SqlRecordStore::rememberRead(const RecordID& id, const QString& fields, const std::optional<QString>& sealed,
                                  const QMap<QString, FieldValue>& values, const QMap<QString, QByteArray>& encrypted) {
    lastRead_ = ReadRecord{id, {}, {}, fields, sealed, values, encrypted};
}

Result<Record> SqlRecordStore::fetch(const RecordID& id) {
    // A live record's zone exists (a zone goes only with all its records), so a fetch that finds
    // the record is one statement; only a missing one asks whether its zone is there.
    auto rows = session().query(QStringLiteral("SELECT seq, type, %1 FROM brx_records "
                                               "WHERE owner = ? AND zone = ? AND name = ? AND deleted = 0")
                                    .arg(fieldColumns_),
                                {accountUtf8_, id.zone, id.name});
    if (!rows.ok())
        return rows.error();
    if (rows.value().empty()) {
        // Tells a missing zone from a missing record. Callers depend on the difference:
        // `fetchAndSave` takes UnknownItem as proof that the zone is there.
        if (auto zone = zoneExists(id.zone); !zone.ok())
            return zone.error();
        return error(ErrorCode::UnknownItem, QStringLiteral("Record not found"));
    }
    const sql::Row& row = rows.value()[0];
    QString problem;
    // The tag handed out is the row's change number as decimal text, the form `saveOne` later
    // compares with the stored number.
    auto record = readRow(id, row, 1, row[0].value_or(QString()), &problem);
    if (!record) {
        log_.error(problem);
        return error(ErrorCode::InternalError, problem);
    }
    return *record;
}

// Takes the account's next change number in one statement: the first change inserts 1, the next
// finds the row and returns 2. Both callers run it inside a write transaction, so a rollback takes
// the increment back together with the rows stamped with it.
Result<std::int64_t> SqlRecordStore::nextSequence(SequenceUse use) {
    Q_UNUSED(use); // every number is counted, so none comes twice
    auto rows = session().query(QStringLiteral("INSERT INTO brx_counters (owner, seq) VALUES (?, 1) "
                                               "ON CONFLICT (owner) DO UPDATE SET seq = brx_counters.seq + 1 "
                                               "RETURNING seq"),
                                {account_});
    if (!rows.ok())
        return rows.error();
    if (rows.value().empty() || !rows.value()[0][0])
        return error(ErrorCode::InternalError, QStringLiteral("the change counter gave no value"));
    return std::int64_t(rows.value()[0][0]->toLongLong());
}

// Checked before anything of the record is written. A refusal here fails the whole `modify` call,
// including records of the same call that were already written.
Result<Done> SqlRecordStore::checkSavable(const Record& record) {
    if (record.id().name.isEmpty() || record.type().isEmpty())
        return error(ErrorCode::InvalidArguments, QStringLiteral("a record needs a name and a type"));
    // JSON has no NaN or infinity: stored, such a value would leave the whole record unreadable.
    for (auto it = record.fields().constBegin(); it != record.fields().constEnd(); ++it) {
        if (const double* number = std::get_if<double>(&*it); number && !std::isfinite(*number))
            return error(ErrorCode::InvalidArguments,
                         QStringLiteral("field \"%1\" is not a finite number").arg(it.key()));
    }
    return Done{};
}

// Gives the form a row stores: the plain fields as JSON, each encrypted value sealed on its own
// and kept as base64 in a second JSON object, and the size counted against the quota.
Result<SqlRecordStore::StoredForm> SqlRecordStore::storedForm(const RecordID& id,
                                                              const QMap<QString, FieldValue>& fields,
                                                              const QMap<QString, QByteArray>& encrypted) const {
    QJsonObject sealed;
    for (auto it = encrypted.constBegin(); it != encrypted.constEnd(); ++it) {
        const auto box = crypto::aesGcmSeal(key_, *it, sealedContext(account_, id, it.key()));
        if (!box)
            return error(ErrorCode::InternalError, QStringLiteral("field \"%1\" could not be sealed").arg(it.key()));
        sealed.insert(it.key(), QString::fromLatin1(box->toBase64()));
    }
    QByteArray fieldsText = encodeFields(fields);
    // No encrypted values means NULL in the column, not "{}", so the row reads back as
    // `rememberWritten` noted it.
    const QString sealedText = sealed.isEmpty() ? QString() : toJson(sealed);
    // Counted in UTF-8 bytes, with the name included: 40 bytes of fields, no sealed text and the
    // name "note-1" make 46. It has to be worked out before `fieldsText` is moved away on the next
    // line.
    const std::int64_t size = fieldsText.size() + sealedText.toUtf8().size() + id.name.toUtf8().size();
    return StoredForm{std::move(fieldsText), sealedText.isEmpty() ? Param(nullptr) : Param(sealedText), size};
}

// Writes one record under the change number the caller took, inside the caller's transaction.
// `zoneChecked` may be true only if the zone was found within that same transaction; otherwise a
// record could be stored in a zone that is gone.
Result<Record> SqlRecordStore::saveOne(const Record& record, SavePolicy policy, std::int64_t seq, bool zoneChecked) {
    const RecordID& id = record.id();
    if (auto savable = checkSavable(record); !savable.ok())
        return savable.error();
    if (!zoneChecked) {
        if (auto zone = zoneExists(id.zone); !zone.ok())
            return zone.error();
    }
    QMap<QString, FieldValue> fields = record.fields();
    QMap<QString, QByteArray> encrypted = record.encryptedValues();
    // Under the other policies the record's own fields are stored whole, so the server's copy need
    // not be read.
    if (policy == SavePolicy::ChangedKeys) {
        if (auto merged = mergeChangedKeys(record, fields, encrypted); !merged.ok())
            return merged.error();
    }
    auto stored = storedForm(id, fields, encrypted);
    if (!stored.ok())
        return stored.error();
    // The server's copy is compared by its tag in the write itself, so a whole-record save never
    // reads and parses it: a live copy is replaced only when the caller read that copy (or does not
    // ask), and a deleted one counts as absent. A tag is the decimal change number this store gave;
    // anything else matches no copy.
    const bool onlyIfUnchanged = policy == SavePolicy::IfServerRecordUnchanged;
    bool isNumber = false;
    const qint64 tagNumber = record.changeTag().toLongLong(&isNumber);
    // Turning the number back into text rejects spellings that parse but were not given out: "41"
    // passes, while "041" and "+41" do not.
    const bool tagIsOurs = isNumber && QString::number(tagNumber) == record.changeTag();
    // With a tag of 41, a live row at 41 is replaced and a live row at 42 is left alone, which
    // reports zero rows written. A tag that is not ours is bound as NULL, and a comparison with
    // NULL is not true, so it matches no live row. The WHERE applies only on a conflict: a record
    // with no row is inserted whatever its tag.
    auto written = session().execute(
        QStringLiteral("INSERT INTO brx_records (owner, zone, name, type, fields, sealed, seq, size, deleted, origin) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?) ON CONFLICT (owner, zone, name) DO UPDATE SET "
                       "type = excluded.type, fields = excluded.fields, sealed = excluded.sealed, seq = excluded.seq, "
                       "size = excluded.size, deleted = 0, origin = excluded.origin "
                       "WHERE ? = 0 OR brx_records.deleted <> 0 OR brx_records.seq = ?"),
        {accountUtf8_, id.zone, id.name, record.type(), stored.value().fields, stored.value().sealed, seq,
         stored.value().size, clientIDUtf8_, std::int64_t(onlyIfUnchanged),
         tagIsOurs ? Param(std::int64_t(tagNumber)) : Param(nullptr)});
    if (!written.ok())
        return written.error();
    // The statement itself succeeded but its WHERE kept the live row. Returning an error makes
    // `inWriteTransaction` roll back the other writes of the call too.
    if (written.value() == 0)
        return error(ErrorCode::ServerRecordChanged,
                     QStringLiteral("Record \"%1\" changed on the server since it was read").arg(id.name));
    // This happens before the commit and may outlive a rollback. That does no harm, because
    // `readRow` uses the remembered values only for a row holding exactly these texts.
    rememberWritten(id, stored.value(), fields, encrypted);
    // Becomes `lastCommitted_` if the transaction commits. The two stored texts are left empty, as
    // `fetchAndSave` needs only the type, tag and values.
    written_ = ReadRecord{id, record.type(), QString::number(seq), {}, {}, fields, encrypted};
    return Record::fromServer(record.type(), id, QString::number(seq), std::move(fields), std::move(encrypted), {});
}

// Rewrites both maps to the server's copy with the caller's changed keys laid over it. With the
// server at a=1, b=2 and a record that changed only b to 5, the result is a=1, b=5, whatever the
// caller's record holds for a.
Result<Done> SqlRecordStore::mergeChangedKeys(const Record& record, QMap<QString, FieldValue>& fields,
                                              QMap<QString, QByteArray>& encrypted) {
    const RecordID& id = record.id();
    auto rows = session().query(QStringLiteral("SELECT seq, type, %1 FROM brx_records "
                                               "WHERE owner = ? AND zone = ? AND name = ? AND deleted = 0")
                                    .arg(fieldColumns_),
                                {account_, id.zone, id.name});
    if (!rows.ok())
        return rows.error();
    // With no live copy to merge into, the maps keep the caller's whole record, which is then
    // saved as it stands.
    if (rows.value().empty())
        return Done{};
    // The keys the caller changed go over the server's copy; its other keys stay as they are.
    const sql::Row& row = rows.value()[0];
    QString problem;
    const auto server = readRow(id, row, 1, row[0].value_or(QString()), &problem);
    if (!server)
        return error(ErrorCode::InternalError, problem);
    fields = server->fields();
    encrypted = server->encryptedValues();
    for (const QString& key : record.changedKeys()) {
        // Removed from both maps first: a key that moved from plain to encrypted must not stay
        // behind in its old form, and a key the caller cleared has no value to put back and so
        // disappears.
        fields.remove(key);
        encrypted.remove(key);
        if (auto v = record.value(key))
            fields.insert(key, *v);
        if (auto e = record.encryptedValue(key))
            encrypted.insert(key, *e);
    }
    return Done{};
}

// Does the work of one `modify` inside a transaction the caller has begun. All saves and deletions
// share one change number: three records saved together all get, say, 57 as their tag, and other
// clients see them as one step in the feed. Any error returned here makes the caller roll the
// whole call back.
Result<std::vector<Record>> SqlRecordStore::modifyInTransaction(const std::vector<Record>& saves,
                                                                const std::vector<RecordID>& deletions,
                                                                SavePolicy policy, bool zoneChecked) {
    written_.reset();
    auto seq = nextSequence(SequenceUse::Write);
    if (!seq.ok())
        return seq.error();
    std::vector<Record> saved;
    for (const Record& record : saves) {
        auto one = saveOne(record, policy, seq.value(), zoneChecked);
        if (!one.ok())
            return one.error();
        saved.push_back(std::move(one.value()));
    }
    for (const RecordID& id : deletions) {
        if (auto zone = zoneExists(id.zone); !zone.ok())
            return zone.error();
        // The row stays as a mark with its contents cleared and takes the new change number, which
        // is what carries the deletion to other clients. A record that is missing or already
        // deleted matches no row, so it raises no error and does not appear in the feed again.
        auto done = session().query(QStringLiteral("UPDATE brx_records SET deleted = 1, fields = NULL, sealed = NULL, "
                                                   "size = 0, seq = ?, origin = ? "
                                                   "WHERE owner = ? AND zone = ? AND name = ? AND deleted = 0"),
                                    {seq.value(), clientID_, account_, id.zone, id.name});
        if (!done.ok())
            return done.error();
    }
    // Summed after the writes, so the total includes the new sizes and no longer counts what this
    // call deleted; going over rolls everything back. With a quota of 1000, a total of 1000 passes
    // and 1001 fails. A call without saves skips the check, so a full account can still delete
    // records to make room.
    if (quotaBytes_ > 0 && !saves.empty()) {
        auto used = session().query(
            QStringLiteral("SELECT COALESCE(SUM(size), 0) FROM brx_records WHERE owner = ? AND deleted = 0"),
            {account_});
        if (!used.ok())
            return used.error();
        if (used.value()[0][0].value_or(QStringLiteral("0")).toLongLong() > quotaBytes_)
            return error(ErrorCode::QuotaExceeded, QStringLiteral("The account's storage quota is full"));
    }
    if (auto announced = announceChange(session(), seq.value()); !announced.ok())
        return announced.error();
    // `written_` has room for one record, so it is kept only when that record is all the call
    // changed.
    if (saves.size() != 1 || !deletions.empty())
        written_.reset();
    return saved;
}

// Runs `work` between begin and commit, rolling back if it answers an error. `writeEnded` is told
// the outcome on every path once the transaction has begun; a failed begin returns before that.
Result<std::vector<Record>>
SqlRecordStore::inWriteTransaction(const std::function<Result<std::vector<Record>>()>& work) {
    sql::Session& db = session();
    if (auto begun = db.beginWrite(); !begun.ok())
        return begun.error();
    written_.reset();
    auto result = work();
    // Only a committed write may become `lastCommitted_`; any other end clears it, so the next
    // `fetchAndSave` reads the database. The reset is needed after the move because a moved-from
    // optional still counts as holding a value.
    auto ended = [this](bool committed) {
        lastCommitted_ = committed ? std::move(written_) : std::nullopt;
        written_.reset();
        writeEnded(committed);
    };
    if (!result.ok()) {
        db.rollback();
        ended(false);
        return result.error();
    }
    if (auto committed = db.commit(); !committed.ok()) {
        ended(false);
        return committed.error();
    }
    ended(true);
    return result;
}

Result<std::vector<Record>> SqlRecordStore::modify(const std::vector<Record>& saves,
                                                   const std::vector<RecordID>& deletions, SavePolicy policy) {
    // An empty call returns before any transaction begins, so it takes no change number and sends
    // no announcement.
    if (saves.empty() && deletions.empty())
        return std::vector<Record>{};
    return inWriteTransaction([&] { return modifyInTransaction(saves, deletions, policy); });
}

Result<Record> SqlRecordStore::fetchAndSave(const RecordID& id,
                                            const std::function<Record(const Result<Record>&)>& edit,
                                            SavePolicy policy) {
    // The read runs under the save's write lock: one transaction's locks instead of two. A read
    // that found the record, or found it missing, found its zone, and nobody can remove that zone
    // before this transaction ends.
    auto saved = inWriteTransaction([&] {
        // The copy this client committed last stands in for the read when it is the same record
        // and `unchangedSinceLastCommit` says nothing has come after it; otherwise the row is
        // fetched.
        const bool asCommitted = lastCommitted_ && lastCommitted_->id == id && unchangedSinceLastCommit();
        const Result<Record> fetched =
            asCommitted ? Result<Record>(Record::fromServer(lastCommitted_->type, id, lastCommitted_->changeTag,
                                                            lastCommitted_->values, lastCommitted_->encrypted, {}))
                        : fetch(id);
        const bool zoneFound = fetched.ok() || fetched.error().code == ErrorCode::UnknownItem;
        // `edit` gets errors as well as records: on UnknownItem it can give a new record to save.
        // It runs while the write transaction is open, so time spent in it holds up other writers.
        Record edited = edit(fetched);
        // The zone check is skipped only if the edited record stays in the zone just read; an
        // `edit` that answers with a record of another zone has that zone checked.
        return modifyInTransaction({edited}, {}, policy, zoneFound && edited.id().zone == id.zone);
    });
    if (!saved.ok())
        return saved.error();
    return saved.value().front();
}

// Lists what changed in the zone after the token's number, in change order. From a token at 40,
// with a record saved at 41 and another deleted at 43, it gives one changed record, one deleted
// name and a token at 43. With nothing new, the returned token keeps the old position.
Result<ZoneChanges> SqlRecordStore::fetchChanges(const QString& zone, const QByteArray& token) {
    std::int64_t since = 0;
    if (!token.isEmpty()) {
        const auto decoded = decodeToken(token, storeID_, zone);
        if (!decoded)
            return error(ErrorCode::ChangeTokenExpired,
                         QStringLiteral("The change token was not made for zone \"%1\" of this database").arg(zone));
        since = *decoded;
    }
    // By the change number on the zone's feed index: after a push that is the changed record alone.
    // A zone that holds records exists (a zone goes only with all its records), so only an answer
    // without any asks whether the zone is there.
    auto rows = session().query(QStringLiteral("SELECT name, seq, deleted, type, %1 FROM brx_records "
                                               "WHERE owner = ? AND zone = ? AND seq > ? ORDER BY seq, name")
                                    .arg(fieldColumns_),
                                {accountUtf8_, zone, since});
    if (!rows.ok())
        return rows.error();
    if (rows.value().empty()) {
        if (auto exists = zoneExists(zone); !exists.ok())
            return exists.error();
    }
    ZoneChanges changes;
    std::int64_t newest = since;
    for (const sql::Row& row : rows.value()) {
        const RecordID id{zone, row[0].value_or(QString())};
        const QString seq = row[1].value_or(QString());
        // Moved forward before the row is examined, so deleted and unreadable records count too.
        // Otherwise a record left out at the end of the feed would be sent again on every later
        // fetch.
        newest = std::max<std::int64_t>(newest, seq.toLongLong());
        if (row[2].value_or(QString()) != QLatin1String("0")) {
            if (since > 0) // a whole-zone fetch has nothing to forget
                changes.deleted.append(id.name);
            continue;
        }
        QString problem;
        auto record = readRow(id, row, 3, seq, &problem);
        if (!record) {
            // One unreadable record must not hold back the others: it is left out and named.
            log_.error(problem);
            continue;
        }
        changes.changed.push_back(std::move(*record));
    }
    changes.token = encodeToken(storeID_, zone, newest);
    changes.newestChange = newest;
    return changes;
}

Result<Done> SqlRecordStore::saveSubscription(const Subscription& subscription) {
    if (subscription.id.isEmpty())
        return error(ErrorCode::InvalidArguments, QStringLiteral("a subscription needs an id"));
    // Saving an id again updates its kind. The kind is stored as the enum's number, so reordering
    // `SubscriptionKind` would change the meaning of rows already stored.
    auto rows = session().query(QStringLiteral("INSERT INTO brx_subscriptions (owner, id, kind) VALUES (?, ?, ?) "
                                               "ON CONFLICT (owner, id) DO UPDATE SET kind = excluded.kind"),
                                {account_, subscription.id, std::int64_t(subscription.kind)});
    if (!rows.ok())
        return rows.error();
    return Done{};
}

Result<std::vector<Subscription>> SqlRecordStore::allSubscriptions() {
    auto rows = session().query(QStringLiteral("SELECT id, kind FROM brx_subscriptions WHERE owner = ? ORDER BY id"),
                                {account_});
    if (!rows.ok())
        return rows.error();
    std::vector<Subscription> out;
    for (const auto& row : rows.value()) {
        // Mirrors the numbers `saveSubscription` writes: 1 is RecordZone and 2 is Query. Anything
        // else, a missing value included, reads as Database.
        const int kind = row[1].value_or(QStringLiteral("0")).toInt();
        out.push_back(Subscription{row[0].value_or(QString()), kind == 1   ? SubscriptionKind::RecordZone
                                                               : kind == 2 ? SubscriptionKind::Query
                                                                           : SubscriptionKind::Database});
    }
    return out;
}

// Deleting an id that is not there matches no row and still succeeds.
Result<Done> SqlRecordStore::deleteSubscription(const QString& id) {
    auto rows =
        session().query(QStringLiteral("DELETE FROM brx_subscriptions WHERE owner = ? AND id = ?"), {account_, id});
    if (!rows.ok())
        return rows.error();
    return Done{};
}

// A save of one record is a `modify` with one entry, so success leaves exactly one record in the
// answer and `front` has something to give.
Result<Record> RecordStore::save(const Record& record, SavePolicy policy) {
    auto saved = modify({record}, {}, policy);
    if (!saved.ok())
        return saved.error();
    return saved.value().front();
}

// The plain form for a backend that does not override it: read and save are separate calls, so
// another client may write in between. Under IfServerRecordUnchanged the tag check then refuses
// the save with ServerRecordChanged.
Result<Record> RecordStore::fetchAndSave(const RecordID& id, const std::function<Record(const Result<Record>&)>& edit,
                                         SavePolicy policy) {
    return save(edit(fetch(id)), policy);
}

// The policy passed here has no effect, since it governs saves and this call has none: the record
// is deleted whatever its current tag.
Result<Done> RecordStore::remove(const RecordID& id) {
    auto done = modify({}, {id}, SavePolicy::IfServerRecordUnchanged);
    if (!done.ok())
        return done.error();
    return Done{};
}

} // namespace platform::cloud
