#pragma once

#include "platform/cloud/RecordStore.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

// What the record store needs of a SQL database: statements with "?" placeholders and text
// results, transactions, and the database's errors turned into the store's codes. The schema and
// every statement are the same on both databases; each session says only what differs.
namespace platform::cloud::sql {

// A value for a "?": NULL, an integer, text, or text already in UTF-8 (a record's stored fields,
// which are made as UTF-8 and so are not converted twice).
using Param = std::variant<std::nullptr_t, std::int64_t, QString, QByteArray>;
using Row = std::vector<std::optional<QString>>;
using Rows = std::vector<Row>;

class Session {
public:
    virtual ~Session() = default;
    virtual Result<Rows> query(const QString& statement, const std::vector<Param>& params = {}) = 0;
    // A statement that returns no rows; the number of rows it inserted or updated.
    virtual Result<std::int64_t> execute(const QString& statement, const std::vector<Param>& params = {}) = 0;
    // A write transaction: it holds the database's write lock (SQLite) or will take the account's
    // counter row first (PostgreSQL), so writers of one account run one after another.
    virtual Result<Done> beginWrite() = 0;
    virtual Result<Done> commit() = 0;
    virtual void rollback() = 0;
};

} // namespace platform::cloud::sql
