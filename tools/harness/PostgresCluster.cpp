/*
 * Sets up and runs a throwaway PostgreSQL server and speaks to it through libpq. start makes the
 * data folder with initdb and goes on to startServer, which can be called again after stopServer
 * on the same data. uri leads to the socket in the temporary folder, and exec and scalar open a
 * PostgresSession there for each statement. Text about a failure is kept in `error_`, which
 * success does not clear.
 */
#include "tools/harness/PostgresCluster.h"

#include "platform/cloud/PostgresRecordStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <libpq-fe.h>

#include <unistd.h>

namespace harness {
namespace {

constexpr auto kAdmin = "brx_admin";

QString newestBinDir() {
    QDir lib(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = lib.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, newest first: as text "9" would come before "16". A name that is no
    // number counts as 0 and goes last.
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : versions) {
        const QString bin = lib.filePath(version + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb")))
            return bin;
    }
    return {};
}

} // namespace

// Run as root, the server runs as "nobody", who must reach its folder: /tmp is open to every user
// where a TMPDIR below root's home would not be.
PostgresCluster::PostgresCluster()
    : dir_(::geteuid() == 0 ? QStringLiteral("/tmp/brx-postgres-XXXXXX")
                            : QDir::tempPath() + QStringLiteral("/brx-postgres-XXXXXX")),
      binDir_(newestBinDir()) {}

PostgresCluster::~PostgresCluster() {
    stop();
}

QString PostgresCluster::tool(const QString& name) const {
    return binDir_ + QLatin1Char('/') + name;
}

bool PostgresCluster::run(const QStringList& command, int timeoutMs) {
    QStringList full = command;
    // The server will not run as root: run its programs as "nobody", who owns the data folder.
    if (::geteuid() == 0)
        full = QStringList{QStringLiteral("/usr/sbin/runuser"), QStringLiteral("-u"), QStringLiteral("nobody"),
                           QStringLiteral("--")} +
               command;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(full.first(), full.mid(1));
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error_ = QStringLiteral("%1 failed: %2").arg(command.first(), QString::fromLocal8Bit(process.readAll()));
        if (process.state() != QProcess::NotRunning)
            process.kill();
        return false;
    }
    return true;
}

bool PostgresCluster::start() {
    if (binDir_.isEmpty()) {
        error_ = QStringLiteral("no PostgreSQL server programs under /usr/lib/postgresql");
        return false;
    }
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder");
        return false;
    }
    // The temporary folder is open to its owner alone, so initdb as "nobody" could not make the
    // data folder in it without this.
    if (::geteuid() == 0) {
        const QByteArray path = QFile::encodeName(dir_.path());
        if (::chown(path.constData(), 65534, 65534) != 0) {
            error_ = QStringLiteral("the temporary folder cannot be handed to nobody");
            return false;
        }
    }
    if (!run({tool(QStringLiteral("initdb")), QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")),
              QStringLiteral("-U"), QString::fromLatin1(kAdmin), QStringLiteral("--auth=trust"), QStringLiteral("-E"),
              QStringLiteral("UTF8"), QStringLiteral("--no-sync")},
             120000))
        return false;
    return startServer();
}

bool PostgresCluster::startServer() {
    // Syncing is off because the data need not outlive a crash of the machine. Extra options come
    // last, so they win where they repeat one of these settings.
    const QString options = QStringLiteral("-k %1 -c listen_addresses='' -c fsync=off -c synchronous_commit=off "
                                           "-c full_page_writes=off -c max_connections=%2")
                                .arg(dir_.path())
                                .arg(maxConnections_) +
                            (extraOptions_.isEmpty() ? QString() : QLatin1Char(' ') + extraOptions_);
    // -w returns only when the server takes connections or 60 s have passed; the 90 s given to run
    // leave pg_ctl time to report that itself before it is killed.
    running_ = run({tool(QStringLiteral("pg_ctl")), QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")),
                    QStringLiteral("-l"), dir_.filePath(QStringLiteral("server.log")), QStringLiteral("-o"), options,
                    QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60"), QStringLiteral("start")},
                   90000);
    return running_;
}

bool PostgresCluster::stopServer() {
    if (!running_)
        return true;
    // A fast stop cuts off open sessions instead of waiting for them. When it fails `running_`
    // stays true, so a later call tries again.
    running_ = !run({tool(QStringLiteral("pg_ctl")), QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")),
                     QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
                    60000);
    return !running_;
}

qint64 PostgresCluster::serverProcessId() const {
    QFile pidFile(dir_.filePath(QStringLiteral("data/postmaster.pid")));
    if (!running_ || !pidFile.open(QIODevice::ReadOnly))
        return 0;
    return pidFile.readLine().trimmed().toLongLong();
}

void PostgresCluster::stop() {
    stopServer();
}

QString PostgresCluster::uri(const QString& database, const QString& role) const {
    const QString user = role.isEmpty() ? QString::fromLatin1(kAdmin) : role;
    // The folder /tmp/x goes in as host=%2Ftmp%2Fx, which libpq takes for a socket folder. The
    // three values are filled in by one arg call, since chained calls would take the "%2" of an
    // encoded slash for a placeholder.
    return QStringLiteral("postgresql:///%1?host=%2&user=%3")
        .arg(database, QString::fromLatin1(QUrl::toPercentEncoding(dir_.path())), user);
}

bool PostgresCluster::exec(const QString& database, const QString& statement) {
    PostgresSession session(uri(database));
    const bool ok = session.connected() && session.run(statement);
    if (!ok)
        error_ = QString::fromStdString(session.error());
    return ok;
}

// Empty also for a query without rows and for an SQL NULL, so an empty answer alone is no sign of
// failure.
QString PostgresCluster::scalar(const QString& database, const QString& statement) {
    PostgresSession session(uri(database));
    QString value;
    if (session.connected() && !session.run(statement, &value))
        error_ = QString::fromStdString(session.error());
    return value;
}

QString PostgresCluster::createDatabase() {
    const QString name = QStringLiteral("brx_test_%1").arg(++databases_);
    if (!exec(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name)))
        return {};
    if (!platform::cloud::installPostgresSchema(uri(name)).ok()) {
        error_ = QStringLiteral("the record store could not be installed");
        return {};
    }
    // Roles belong to the whole server, so the first database makes them for all later ones. IN
    // ROLE needs brx_users to exist, so this must not move above the schema's install.
    if (!rolesMade_) {
        for (const char* role : {"brx_alice", "brx_bob"}) {
            if (!exec(name, QStringLiteral("CREATE ROLE %1 LOGIN IN ROLE brx_users").arg(QString::fromLatin1(role))))
                return {};
        }
        rolesMade_ = true;
    }
    return name;
}

// PQconnectdb blocks, and gives an object for a failed connection too: connected() tells the
// difference, and PQfinish is due either way.
PostgresSession::PostgresSession(const QString& uri) : conn_(PQconnectdb(uri.toUtf8().constData())) {}

PostgresSession::~PostgresSession() {
    PQfinish(conn_);
}

bool PostgresSession::connected() const {
    return PQstatus(conn_) == CONNECTION_OK;
}

std::string PostgresSession::error() const {
    return PQerrorMessage(conn_);
}

bool PostgresSession::run(const QString& statement, QString* value) {
    PGresult* result = PQexec(conn_, statement.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    // Copied before PQclear frees the row; a failed statement empties `value` too.
    if (value)
        *value = ok && PQntuples(result) > 0 ? QString::fromUtf8(PQgetvalue(result, 0, 0)) : QString();
    PQclear(result);
    return ok;
}

int PostgresSession::notices() {
    // Takes the notices out of the queue, so a later noticeTexts does not see them.
    return int(noticeTexts().size());
}

QList<QByteArray> PostgresSession::noticeTexts() {
    QList<QByteArray> texts;
    // PQnotifies hands out only what has been read already, so the socket is read first, without
    // waiting for more.
    PQconsumeInput(conn_);
    while (PGnotify* notice = PQnotifies(conn_)) {
        texts.append(QByteArray(notice->extra ? notice->extra : ""));
        PQfreemem(notice);
    }
    return texts;
}

} // namespace harness
