#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>

struct pg_conn;

namespace harness {

// A session of its own on a server, for what a test does beside the stores: statements as some
// role, a lock held, the server's sessions looked at, notices listened for.
class PostgresSession {
public:
    explicit PostgresSession(const QString& uri);
    ~PostgresSession();
    PostgresSession(const PostgresSession&) = delete;
    PostgresSession& operator=(const PostgresSession&) = delete;

    bool connected() const;
    // The server's or the connection's last error message.
    std::string error() const;
    // Whether `statement` ran; `value` gets the first column of its first row, empty when none.
    bool run(const QString& statement, QString* value = nullptr);
    // How many notices this session has received since it was last asked.
    int notices();
    // The texts of the notices this session has received since it was last asked, in order.
    QList<QByteArray> noticeTexts();

private:
    pg_conn* conn_;
};

// A throwaway PostgreSQL server for tests and benchmarks: initdb and pg_ctl in a temporary folder,
// listening only on a Unix socket there, run as an unprivileged user when the process is root (the
// server refuses root). Stopped and removed when the object goes away.
class PostgresCluster {
public:
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Starts the server; false (with the reason in error()) when the programs are missing or fail.
    bool start();
    // How many connections the server takes (200 unless set before it starts): a benchmark of many
    // clients wants more.
    void setMaxConnections(int connections) { maxConnections_ = connections; }
    // Server settings beyond the harness's own ("-c name=value ..."), given before it starts: a
    // benchmark that lists the statements it ran loads pg_stat_statements.
    void setServerOptions(const QString& options) { extraOptions_ = options; }
    void stop();
    bool isRunning() const { return running_; }
    const QString& error() const { return error_; }

    // A fresh database with the record store installed and the two test accounts "brx_alice" and
    // "brx_bob" able to use it. Answers its name; empty on failure.
    QString createDatabase();
    // The connection URI of `database` as `role` (the administrator when empty).
    QString uri(const QString& database, const QString& role = {}) const;
    // Runs one statement as the administrator; false with error() on failure.
    bool exec(const QString& database, const QString& statement);
    // The first column of the first row of a query as the administrator; empty on failure.
    QString scalar(const QString& database, const QString& statement);

    // The server's main process (its connections' processes are its children); 0 when not running.
    qint64 serverProcessId() const;

    // Stops and starts the server again on the same data, as a server that went away would.
    bool stopServer();
    bool startServer();

private:
    bool run(const QStringList& command, int timeoutMs);
    QString tool(const QString& name) const;

    QTemporaryDir dir_;
    QString binDir_;
    QString error_;
    bool running_ = false;
    int maxConnections_ = 200;
    QString extraOptions_;
    bool rolesMade_ = false;
    int databases_ = 0;
};

} // namespace harness
