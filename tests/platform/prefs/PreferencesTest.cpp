/*
 * Checks the typed preference store in its in-memory and file-backed forms. One table of stored
 * values and expected reads is run against both, and for the file form again after a reload, so
 * the two must agree on every type. The file tests then cover what lies between memory and disk:
 * tagged JSON, damaged files moved aside, failed writes and retries, batches, postponed values and
 * concurrent writers. A setter changes memory at once and normally writes the file too, so many
 * tests open a second FilePreferences on the same path, or plant a marker, to see what reached the
 * disk.
 */
#include "platform/clock/ManualScheduler.h"
#include "platform/prefs/FilePreferences.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/support/TestRoot.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono;
using platform::FilePreferences;
using platform::MemoryPreferences;
using platform::Preferences;
using platform::PreferenceValue;
using platform::WallTime;
using platform::paths::Domain;

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
// The quarter second is deliberate: a store that kept whole seconds would fail the date checks.
const WallTime someDate = WallTime(sys_days(year(2026) / January / 5) + hours(9) + milliseconds(250));

// A file that cannot be opened reads as empty, the same as a file with nothing in it.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folder first, which is the path without its last section, and replaces whatever
// the file held. The ASSERT inside requires a void function and, on failure, ends this helper but
// not the calling test.
void writeFile(const QString& path, const QByteArray& contents) {
    QDir().mkpath(path.section(QLatin1Char('/'), 0, -2));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
}

// What each typed read answers for one stored value.
struct ReadCase {
    // Serves both as the label in failure messages and as the key the value is stored under, so
    // names must be unique in the table.
    const char* name;
    // Unset means that nothing is stored under the key at all.
    std::optional<PreferenceValue> stored;
    // From here on, an unset field means the typed read must refuse the stored value and answer
    // nothing, not a default.
    std::optional<bool> asBool;
    std::optional<std::int64_t> asInteger;
    std::optional<double> asDouble;
    std::optional<QString> asString;
    std::optional<QByteArray> asBytes;
    std::optional<WallTime> asDate;
};

std::vector<ReadCase> readCases() {
    const std::optional<bool> noBool;
    const std::optional<std::int64_t> noInteger;
    const std::optional<double> noDouble;
    const std::optional<QString> noString;
    const std::optional<QByteArray> noBytes;
    const std::optional<WallTime> noDate;
    // Numbers cross over when nothing but the type changes: 80 reads as 80.0 and 80.0 as 80, but
    // 80.5 is no integer. 1e19 is above the 64-bit maximum of about 9.22e18 and stays a double,
    // while -9223372036854775808.0 is exactly the minimum and fits. The largest integer has no
    // exact double; it reads as the nearest one, 2^63. Bools, strings, bytes and dates do not
    // convert at all.
    return {
        {"absent", std::nullopt, noBool, noInteger, noDouble, noString, noBytes, noDate},
        {"bool", true, true, noInteger, noDouble, noString, noBytes, noDate},
        {"integer reads as double", std::int64_t(80), noBool, 80, 80.0, noString, noBytes, noDate},
        {"largest integer", int64Max, noBool, int64Max, 9223372036854775807.0, noString, noBytes, noDate},
        {"whole double reads as integer", 80.0, noBool, 80, 80.0, noString, noBytes, noDate},
        {"fractional double", 80.5, noBool, noInteger, 80.5, noString, noBytes, noDate},
        {"double beyond 64 bits", 1e19, noBool, noInteger, 1e19, noString, noBytes, noDate},
        {"smallest whole double", -9223372036854775808.0, noBool, int64Min, -9223372036854775808.0, noString, noBytes,
         noDate},
        {"infinity", HUGE_VAL, noBool, noInteger, HUGE_VAL, noString, noBytes, noDate},
        {"numeric string is no number", QStringLiteral("80"), noBool, noInteger, noDouble, QStringLiteral("80"),
         noBytes, noDate},
        {"bytes", QByteArray("\0\x01\xff", 3), noBool, noInteger, noDouble, noString, QByteArray("\0\x01\xff", 3),
         noDate},
        {"date", someDate, noBool, noInteger, noDouble, noString, noBytes, someDate},
    };
}

// Puts all six typed reads to the key, so a value is checked for the types it must refuse as well
// as for its own.
void expectReads(const Preferences& prefs, const ReadCase& c) {
    const QString key = QString::fromLatin1(c.name);
    EXPECT_EQ(prefs.boolValue(key), c.asBool);
    EXPECT_EQ(prefs.integerValue(key), c.asInteger);
    EXPECT_EQ(prefs.doubleValue(key), c.asDouble);
    EXPECT_EQ(prefs.stringValue(key), c.asString);
    EXPECT_EQ(prefs.bytesValue(key), c.asBytes);
    EXPECT_EQ(prefs.dateValue(key), c.asDate);
}

void storeAll(Preferences& prefs) {
    for (const ReadCase& c : readCases()) {
        // The absent case is skipped, which leaves its key unknown to the store. The braces keep
        // the ASSERT macro, which contains an if and else of its own, from being tied to the outer
        // condition.
        if (c.stored) {
            ASSERT_TRUE(prefs.setValue(QString::fromLatin1(c.name), *c.stored));
        }
    }
}

TEST(PreferencesTest, TypedReadsFollowTheStoredType) {
    MemoryPreferences prefs;
    storeAll(prefs);
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        expectReads(prefs, c);
    }
    EXPECT_EQ(prefs.boolValue(QStringLiteral("absent")).value_or(false), false);
    EXPECT_EQ(prefs.doubleValue(QStringLiteral("absent")).value_or(0), 0.0);
}

TEST(PreferencesTest, NotANumberIsNoInteger) {
    MemoryPreferences prefs;
    // Tested apart from the table because NaN does not equal itself: EXPECT_EQ would fail even for
    // a correct read.
    prefs.setDouble(QStringLiteral("nan"), std::nan(""));
    EXPECT_TRUE(std::isnan(prefs.doubleValue(QStringLiteral("nan")).value()));
    EXPECT_EQ(prefs.integerValue(QStringLiteral("nan")), std::nullopt);
}

TEST(PreferencesTest, DatesKeepMillisecondsInEveryStore) {
    MemoryPreferences prefs;
    // The extra 999 microseconds are cut off, not rounded: 250.999 ms comes back as 250 ms. The
    // in-memory store does this too, so a date does not change its value when a file-backed store
    // takes its place.
    prefs.setDate(QStringLiteral("d"), someDate + microseconds(999));
    EXPECT_EQ(prefs.dateValue(QStringLiteral("d")), someDate);
}

TEST(PreferencesTest, SetReplacesTheTypeAndRemoveForgets) {
    MemoryPreferences prefs;
    prefs.setInteger(QStringLiteral("k"), 5);
    // A key holds a single value of a single type. Storing the string replaces the integer, so the
    // integer read must find nothing rather than the old 5.
    prefs.setString(QStringLiteral("k"), QStringLiteral("five"));
    EXPECT_EQ(prefs.integerValue(QStringLiteral("k")), std::nullopt);
    EXPECT_EQ(prefs.stringValue(QStringLiteral("k")), QStringLiteral("five"));
    prefs.remove(QStringLiteral("k"));
    EXPECT_EQ(prefs.value(QStringLiteral("k")), std::nullopt);
    EXPECT_TRUE(prefs.keys().isEmpty());
}

class FilePreferencesTest : public testing::Test {
protected:
    // Where the service domain's file is expected under the temporary root; the restart test
    // checks it against filePath().
    QString servicePath() const {
        return root_.filePath(QStringLiteral("service/Preferences/app.brenmoralix.daemon.json"));
    }
    // Hidden files are listed too, so a temporary file left behind by a write would show up.
    QStringList preferenceFiles() const {
        return QDir(root_.filePath(QStringLiteral("service/Preferences"))).entryList(QDir::Files | QDir::Hidden);
    }

    testsupport::TestRoot root_;
    platform::ManualScheduler scheduler_;
};

TEST_F(FilePreferencesTest, EveryTypeComesBackExactlyAfterARestart) {
    {
        // The inner scope destroys this store before the next one opens, so what is read
        // afterwards can come from the file and not from shared memory.
        FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
        EXPECT_EQ(prefs.filePath(), servicePath());
        storeAll(prefs);
        // Values that plain JSON numbers handle badly: the smallest 64-bit integer needs more
        // digits than a double can be relied on to keep, and NaN and the infinities have no JSON
        // notation at all.
        prefs.setInteger(QStringLiteral("smallest"), int64Min);
        prefs.setDouble(QStringLiteral("nan"), std::nan(""));
        prefs.setDouble(QStringLiteral("-inf"), -HUGE_VAL);
        prefs.setString(QStringLiteral("text"), QStringLiteral("Ladegrenze 80 % ✓\n\"quoted\""));
    }
    FilePreferences reloaded(Domain::Service, platform::preferenceDomains::service, scheduler_);
    for (const ReadCase& c : readCases()) {
        SCOPED_TRACE(c.name);
        expectReads(reloaded, c);
    }
    EXPECT_EQ(reloaded.integerValue(QStringLiteral("smallest")), int64Min);
    EXPECT_TRUE(std::isnan(reloaded.doubleValue(QStringLiteral("nan")).value()));
    EXPECT_EQ(reloaded.doubleValue(QStringLiteral("-inf")), -HUGE_VAL);
    EXPECT_EQ(reloaded.stringValue(QStringLiteral("text")), QStringLiteral("Ladegrenze 80 % ✓\n\"quoted\""));

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(servicePath()).constData(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilePreferencesTest, FileKeepsEachTypeTagged) {
    FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
    // A whole number stored as a double is written as a bare 80. Without its tag it would come
    // back as an integer, so the tag is what preserves the type.
    prefs.setDouble(QStringLiteral("app.brenmoralix.chargeLimit"), 80);
    prefs.setDate(QStringLiteral("when"), someDate);
    prefs.setBytes(QStringLiteral("blob"), "hi");
    // Parsing and printing again in compact form removes the file's own spacing and puts the keys
    // in order, so the comparison is about content and not layout.
    const QByteArray file = QJsonDocument::fromJson(readFile(servicePath())).toJson(QJsonDocument::Compact);
    EXPECT_EQ(file.toStdString(), R"({"app.brenmoralix.chargeLimit":{"double":80},"blob":{"bytes":"aGk="},)"
                                  R"("when":{"date":"2026-01-05T09:00:00.250Z"}})");
}

TEST_F(FilePreferencesTest, RemovalIsKeptAcrossARestart) {
    {
        FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
        prefs.setInteger(QStringLiteral("keep"), 1);
        prefs.setInteger(QStringLiteral("drop"), 2);
        // Removing a key that exists is a change like any other and must report that it was
        // written.
        EXPECT_TRUE(prefs.remove(QStringLiteral("drop")));
    }
    FilePreferences reloaded(Domain::Service, platform::preferenceDomains::service, scheduler_);
    EXPECT_EQ(reloaded.keys(), QStringList{QStringLiteral("keep")});
}

TEST_F(FilePreferencesTest, ServiceAndApplicationDomainsAreSeparate) {
    FilePreferences service(Domain::Service, platform::preferenceDomains::service, scheduler_);
    FilePreferences application(Domain::User, platform::preferenceDomains::application, scheduler_);
    service.setInteger(QStringLiteral("shared.key"), 1);
    // The same key in both domains: if they shared a file or a cache, this 2 would replace the 1
    // stored above.
    application.setInteger(QStringLiteral("shared.key"), 2);
    EXPECT_NE(service.filePath(), application.filePath());
    EXPECT_TRUE(application.filePath().endsWith(QStringLiteral("/user/Preferences/app.brenmoralix.ostrelle.json")));
    // Read through new objects, so the answers come from the two files and not from what the first
    // pair holds in memory.
    EXPECT_EQ(FilePreferences(Domain::Service, platform::preferenceDomains::service, scheduler_)
                  .integerValue(QStringLiteral("shared.key")),
              1);
    EXPECT_EQ(FilePreferences(Domain::User, platform::preferenceDomains::application, scheduler_)
                  .integerValue(QStringLiteral("shared.key")),
              2);
}

TEST_F(FilePreferencesTest, UnreadableFileIsMovedAsideAndTheDomainStartsEmpty) {
    // One bad entry condemns the whole file: there is no partial load, even where the JSON itself
    // is well formed. The integer case shows that the tag is checked strictly, since 80.5 under an
    // integer tag is refused and not rounded.
    const QByteArray cases[] = {
        "",                                         // cut short to nothing
        "{\"app.brenmoralix.chargeLimit\": {\"dou", // cut short mid-write
        "[1, 2]",                                   // not an object
        "{\"k\": 80}",                              // untagged value
        "{\"k\": {\"integer\": 80.5}}",             // tag and value disagree
        "{\"k\": {\"bytes\": \"not base64!\"}}",
        "{\"k\": {\"date\": \"yesterday\"}}",
    };
    // The time set here ends up in the name of the moved file: 7 March 2026, 14:05:09 gives
    // 20260307T140509Z.
    scheduler_.setWallNow(WallTime(sys_days(year(2026) / March / 7) + hours(14) + minutes(5) + seconds(9)));
    for (const QByteArray& contents : cases) {
        SCOPED_TRACE(contents.toStdString());
        // The clock stands still, so each case would produce the same name for the moved file.
        // Emptying the folder keeps the copy from one case out of the next.
        QDir(root_.filePath(QStringLiteral("service/Preferences"))).removeRecursively();
        writeFile(servicePath(), contents);

        FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
        EXPECT_TRUE(prefs.keys().isEmpty());
        const QString aside = servicePath() + QStringLiteral(".corrupt-20260307T140509Z");
        EXPECT_EQ(readFile(aside), contents);
        // The damaged file was moved, not copied: nothing is left in its place until the first
        // write makes a new one.
        EXPECT_FALSE(QFile::exists(servicePath()));

        EXPECT_TRUE(prefs.setInteger(QStringLiteral("fresh"), 1));
        // Opened by path instead of by domain, which reaches the same file.
        EXPECT_EQ(FilePreferences(servicePath(), scheduler_).integerValue(QStringLiteral("fresh")), 1);
        EXPECT_EQ(readFile(aside), contents); // the next write leaves the old copy alone
    }
}

TEST_F(FilePreferencesTest, ALinkOrFolderInTheFilesPlaceIsNeverFollowedOnlyMovedAside) {
    // Valid preferences elsewhere, which a reader following the link would take for its own.
    const QString elsewhere = root_.filePath(QStringLiteral("elsewhere.json"));
    writeFile(elsewhere, "{\"secret\": {\"integer\": 42}}");
    // Clears the folder and puts either a link or a directory where the preferences file belongs.
    // It has to start afresh because the previous round has left a regular file there.
    const auto plant = [&](bool asLink) {
        QDir(root_.filePath(QStringLiteral("service/Preferences"))).removeRecursively();
        QDir().mkpath(QFileInfo(servicePath()).path());
        if (asLink)
            ASSERT_TRUE(QFile::link(elsewhere, servicePath()));
        else
            ASSERT_TRUE(QDir().mkpath(servicePath()));
    };
    for (const bool asLink : {true, false}) {
        SCOPED_TRACE(asLink ? "link" : "folder");
        plant(asLink);
        FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
        // The link leads to a valid file, so reading 42 here would mean that it had been followed.
        EXPECT_EQ(prefs.integerValue(QStringLiteral("secret")), std::nullopt);
        EXPECT_TRUE(prefs.setInteger(QStringLiteral("fresh"), 1));
        EXPECT_EQ(FilePreferences(servicePath(), scheduler_).integerValue(QStringLiteral("fresh")), 1);
        // The write has to create a regular file in place of the link. Writing through the link
        // would satisfy the read above but change the file elsewhere, which the last check rules
        // out.
        EXPECT_FALSE(QFileInfo(servicePath()).isSymLink());
    }
    EXPECT_EQ(readFile(elsewhere), QByteArray("{\"secret\": {\"integer\": 42}}"));
}

TEST_F(FilePreferencesTest, FailedWriteIsReportedAndTheValueStillHoldsInMemory) {
    // A regular file in the folder's place makes creating the path fail for any user. Permission
    // bits would not do, since they do not stop a test run as root.
    writeFile(root_.filePath(QStringLiteral("blocker")), "a file where a folder should be");
    FilePreferences prefs(root_.filePath(QStringLiteral("blocker/domain.json")), scheduler_);
    EXPECT_FALSE(prefs.setInteger(QStringLiteral("k"), 7));
    EXPECT_EQ(prefs.integerValue(QStringLiteral("k")), 7);

    // Once the folder can be made, storing the same value again still writes it out.
    ASSERT_TRUE(QFile::remove(root_.filePath(QStringLiteral("blocker"))));
    // The value equals the one in memory, which would normally mean no write. It is written
    // because the earlier attempt failed and the file still lags behind.
    EXPECT_TRUE(prefs.setInteger(QStringLiteral("k"), 7));
    EXPECT_EQ(FilePreferences(prefs.filePath(), scheduler_).integerValue(QStringLiteral("k")), 7);
}

// A disk that cannot take the file: the value holds in memory, and reaches the disk at the next
// attempt after space comes back, with no change to carry it. (The file-size limit stands in for a
// full disk.)
TEST_F(FilePreferencesTest, AWriteTheDiskRefusedIsMadeAgainOnceItCanBe) {
    FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
    // Puts a good file on disk first, so that the failed write has something it could damage.
    ASSERT_TRUE(prefs.setDouble(QStringLiteral("app.brenmoralix.chargeLimit"), 75));

    // By default this signal ends the process when a write passes the file-size limit. Ignored,
    // the write fails with an error the store can report.
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit tight = saved;
    // Lowers the soft limit alone, so the process may raise it again afterwards. Eight bytes are
    // too few even for the key of this one entry.
    tight.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The limit holds for the whole process, so results are kept in variables and checked once it
    // is lifted. A failing ASSERT in between would leave the limit in force for later tests.
    const bool storedWhileFull = prefs.setDouble(QStringLiteral("app.brenmoralix.chargeLimit"), 70);
    // Lets one retry come due while the limit still holds. It fails as well, and the value must
    // stay pending for another try.
    scheduler_.advance(FilePreferences::kRetryInterval);
    const std::optional<double> onDiskWhileFull =
        FilePreferences(servicePath(), scheduler_).doubleValue(QStringLiteral("app.brenmoralix.chargeLimit"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousSignal);

    EXPECT_FALSE(storedWhileFull);
    EXPECT_EQ(prefs.doubleValue(QStringLiteral("app.brenmoralix.chargeLimit")), 70);
    // The old value is still readable, so a failed write leaves the previous file whole instead of
    // cutting it short.
    EXPECT_EQ(onDiskWhileFull, 75);
    EXPECT_TRUE(prefs.unsavedBecause().has_value()) << "the lag behind memory is not told";
    // No setter is called here: the passing of the interval is what brings the write about, and it
    // clears the reason given by unsavedBecause().
    scheduler_.advance(FilePreferences::kRetryInterval);
    EXPECT_EQ(prefs.unsavedBecause(), std::nullopt);
    EXPECT_EQ(FilePreferences(servicePath(), scheduler_).doubleValue(QStringLiteral("app.brenmoralix.chargeLimit")),
              70);
}

TEST_F(FilePreferencesTest, StoringTheSameValueAgainLeavesTheFileAlone) {
    FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
    prefs.setDouble(QStringLiteral("app.brenmoralix.chargeLimit"), 80);
    // A marker only a write by the domain would replace.
    writeFile(servicePath(), "marker");
    prefs.setDouble(QStringLiteral("app.brenmoralix.chargeLimit"), 80);
    // Removing a key that is not there changes nothing either, so it must not cause a write.
    prefs.remove(QStringLiteral("absent"));
    EXPECT_EQ(readFile(servicePath()), "marker");
    prefs.setInteger(QStringLiteral("app.brenmoralix.chargeLimit"), 80); // another type is a change
    EXPECT_EQ(FilePreferences(servicePath(), scheduler_).value(QStringLiteral("app.brenmoralix.chargeLimit")),
              PreferenceValue(std::int64_t(80)));
}

// Changes inside batches are written once, when the outermost batch closes; a batch that changes
// nothing writes nothing.
TEST_F(FilePreferencesTest, ABatchWritesItsChangesOnceWhenTheLastOneCloses) {
    FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
    // Stored beforehand so that the removal inside the batch is a real change and not an empty
    // one.
    prefs.setInteger(QStringLiteral("gone"), 1);
    writeFile(servicePath(), "marker"); // only a write by the domain replaces it
    {
        const Preferences::Batch outer(prefs);
        EXPECT_TRUE(prefs.setInteger(QStringLiteral("a"), 1));
        {
            const Preferences::Batch inner(prefs);
            prefs.setString(QStringLiteral("b"), QStringLiteral("two"));
            prefs.remove(QStringLiteral("gone"));
        }
        // The inner batch has closed by now, but the outer one is still open, so the three changes
        // wait.
        EXPECT_EQ(readFile(servicePath()), "marker");
        EXPECT_EQ(prefs.integerValue(QStringLiteral("a")), 1) << "memory holds the change at once";
    }
    const FilePreferences reread(servicePath(), scheduler_);
    // The marker is gone and both keys are there: the write puts out the whole domain from memory
    // and does not depend on what the file held.
    EXPECT_EQ(reread.keys(), (QStringList{"a", "b"}));

    writeFile(servicePath(), "marker");
    {
        const Preferences::Batch unchanged(prefs);
        // Memory already has this value, so the batch closes with nothing to write and the new
        // marker survives.
        prefs.setInteger(QStringLiteral("a"), 1);
    }
    EXPECT_EQ(readFile(servicePath()), "marker");
}

// A status line set "later" costs no write of its own: it reaches the file with the domain's next
// write, or when the domain is closed; memory has it at once.
TEST_F(FilePreferencesTest, AValueSetLaterIsWrittenWithTheNextWriteOrWhenTheDomainCloses) {
    {
        FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
        prefs.setInteger(QStringLiteral("limit"), 80);
        writeFile(servicePath(), "marker"); // only a write by the domain replaces it
        prefs.setStringLater(QStringLiteral("line"), QStringLiteral("one"));
        // The second call replaces the value still waiting from the first, so the file will get
        // "two" and will not see "one".
        prefs.setStringLater(QStringLiteral("line"), QStringLiteral("two"));
        EXPECT_EQ(prefs.stringValue(QStringLiteral("line")), QStringLiteral("two"));
        EXPECT_EQ(readFile(servicePath()), "marker");

        // Storing the same limit would normally leave the file alone. Here it triggers a write
        // because the postponed line is not on disk yet, and the line goes out with it.
        prefs.setInteger(QStringLiteral("limit"), 80); // unchanged, but the file lags behind
        EXPECT_EQ(FilePreferences(servicePath(), scheduler_).stringValue(QStringLiteral("line")),
                  QStringLiteral("two"));

        writeFile(servicePath(), "marker");
        // This value is already on disk and leaves nothing to do; the new key on the next line is
        // what the close has to write.
        prefs.setStringLater(QStringLiteral("line"), QStringLiteral("two"));
        prefs.setStringLater(QStringLiteral("other"), QStringLiteral("three"));
        EXPECT_EQ(readFile(servicePath()), "marker");
    }
    // No setter has written since the marker was planted, so finding the value here shows that
    // closing the domain did. The limit is back as well, because the whole domain is written.
    const FilePreferences reread(servicePath(), scheduler_);
    EXPECT_EQ(reread.stringValue(QStringLiteral("other")), QStringLiteral("three"));
    EXPECT_EQ(reread.integerValue(QStringLiteral("limit")), 80);
}

TEST_F(FilePreferencesTest, ConcurrentWritersLoseNothing) {
    FilePreferences prefs(Domain::Service, platform::preferenceDomains::service, scheduler_);
    std::vector<std::thread> writers;
    // Four threads store 25 keys apiece, from t0.0 to t3.24. No two share a key, so all 100 must
    // be in the file at the end; a write working from an old copy of the values would lose some.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&prefs, t] {
            for (int i = 0; i < 25; ++i) {
                // After each store the thread reads a key that belongs to its neighbour, so reads
                // overlap with other threads' writes. The result is ignored because the neighbour
                // may not have got that far.
                prefs.setInteger(QStringLiteral("t%1.%2").arg(t).arg(i), i);
                (void)prefs.integerValue(QStringLiteral("t%1.%2").arg((t + 1) % 4).arg(i));
            }
        });
    // The threads use prefs by reference and must have ended before the file is counted and the
    // store is destroyed.
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(FilePreferences(servicePath(), scheduler_).keys().size(), 100);
    // Exactly one file may remain: a leftover temporary file, even a hidden one, or a copy moved
    // aside as damaged would make the list longer.
    EXPECT_EQ(preferenceFiles(), QStringList{QStringLiteral("app.brenmoralix.daemon.json")});
}

} // namespace
