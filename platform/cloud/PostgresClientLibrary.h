#pragma once

#include <QString>

#include <libpq-fe.h>

#include <optional>

namespace platform::cloud {

// The functions of PostgreSQL's client library that the PostgreSQL store calls.
#define BRX_POSTGRES_FUNCTIONS(X)                                                                                      \
    X(PQbackendPID)                                                                                                    \
    X(PQclear)                                                                                                         \
    X(PQcmdTuples)                                                                                                     \
    X(PQconnectdbParams)                                                                                               \
    X(PQconninfoFree)                                                                                                  \
    X(PQconninfoParse)                                                                                                 \
    X(PQconsumeInput)                                                                                                  \
    X(PQerrorMessage)                                                                                                  \
    X(PQexec)                                                                                                          \
    X(PQexecPrepared)                                                                                                  \
    X(PQfinish)                                                                                                        \
    X(PQfreemem)                                                                                                       \
    X(PQgetisnull)                                                                                                     \
    X(PQgetlength)                                                                                                     \
    X(PQgetvalue)                                                                                                      \
    X(PQnfields)                                                                                                       \
    X(PQnotifies)                                                                                                      \
    X(PQntuples)                                                                                                       \
    X(PQprepare)                                                                                                       \
    X(PQresultErrorField)                                                                                              \
    X(PQresultErrorMessage)                                                                                            \
    X(PQresultStatus)                                                                                                  \
    X(PQsetNoticeProcessor)                                                                                            \
    X(PQsocket)                                                                                                        \
    X(PQstatus)                                                                                                        \
    X(PQtransactionStatus)

// PostgreSQL's client library, loaded when a PostgreSQL store is first opened rather than with the
// program: it brings some twenty libraries of its own (Kerberos, LDAP, TLS) that every start of the
// application would otherwise load and link, although most users keep their records in SQLite.
struct PostgresClientLibrary {
#define BRX_POSTGRES_POINTER(name) decltype(&::name) name = nullptr;
    BRX_POSTGRES_FUNCTIONS(BRX_POSTGRES_POINTER)
#undef BRX_POSTGRES_POINTER
};

// The library, loaded at the first call (any thread); null when it cannot be, with the reason in
// `problem`. Once loaded it stays for the life of the process.
const PostgresClientLibrary* postgresClientLibrary(QString* problem = nullptr);

// Loads the client library `soname` and finds every call above in it; nothing when the library
// cannot be loaded or lacks a call, with the reason in `problem`. What postgresClientLibrary() does
// once for the program's library.
std::optional<PostgresClientLibrary> loadPostgresClientLibrary(const char* soname, QString* problem);

} // namespace platform::cloud
