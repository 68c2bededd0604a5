#include "Brenmoralix/pages/insight/HistoryExport.h"

#include "tests/app/insight/InsightTestHistory.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>

namespace {

using namespace historyExport;

TEST(HistoryCsvField, QuotesSeparatorsAndKeepsFormulasAsText) {
    const struct {
        const char* text;
        const char* field;
    } cases[] = {
        {"Nominal", "Nominal"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"=HYPERLINK(\"x\"),1", "\"'=HYPERLINK(\"\"x\"\"),1\""},
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTab", "'\tTab"},
        {"\rstart", "\"'\rstart\""},
        {"a=b", "a=b"},
        // Spreadsheets pass over leading spaces, and read the full-width signs as the plain ones.
        {" =1+1", "' =1+1"},
        {"\t =1", "'\t =1"},
        {"＝1+1", "'＝1+1"},
        {"＋1", "'＋1"},
        {"－1", "'－1"},
        {"＠SUM(A1)", "'＠SUM(A1)"},
        {"  plain", "  plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csvField(QString::fromUtf8(c.text)), QString::fromUtf8(c.field)) << c.text;
}

TEST(HistoryCsv, HeaderThenOneLineASampleWithoutAFinalLineFeed) {
    EXPECT_EQ(historyCsv({}), "timestamp,percentage,health,thermalState,isCharging,temperature");

    KXHistorySnapshot sample;
    sample.timestamp = platform::WallTime(std::chrono::seconds(1738332309)); // 2025-01-31T14:05:09Z
    sample.percentage = 80;
    sample.health = 97.46;
    sample.thermalState = QStringLiteral("Nominal");
    sample.isCharging = true;
    sample.temperature = 31.2;
    KXHistorySnapshot cold = sample;
    cold.isCharging = false;
    cold.temperature = -3.5; // a number is never taken for a formula
    cold.thermalState = QStringLiteral("=cmd|' /C calc'!A0");
    KXHistorySnapshot none = sample;
    none.temperature = 0;

    // A locale with a decimal comma changes nothing in the file.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QByteArray csv = historyCsv({sample, cold, none});
    QLocale::setDefault(before);
    EXPECT_EQ(csv, "timestamp,percentage,health,thermalState,isCharging,temperature\n"
                   "2025-01-31T14:05:09Z,80.0,97.5,Nominal,true,31.2\n"
                   "2025-01-31T14:05:09Z,80.0,97.5,'=cmd|' /C calc'!A0,false,-3.5\n"
                   "2025-01-31T14:05:09Z,80.0,97.5,Nominal,true,0.0");
    EXPECT_EQ(historyCsv(insighttest::dailyHistory(30)).count('\n'), 30) << "31 lines for 30 samples";
}

TEST(HistoryCsvWrite, ReplacesAnExistingFileWholeAndReportsFailures) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("history.csv"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'x'));
    }
    EXPECT_EQ(writeWhole(path, "a,b\n1,2"), std::nullopt);
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), "a,b\n1,2");

    // A folder that does not exist: the reason comes back and nothing is left behind.
    const auto missing = writeWhole(dir.filePath(QStringLiteral("absent/history.csv")), "a");
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->isEmpty());

    // A name taken by a folder: the rename at the end fails, and the folder keeps its content.
    const QString taken = dir.filePath(QStringLiteral("taken.csv"));
    ASSERT_TRUE(QDir().mkpath(taken + QStringLiteral("/inside")));
    const auto clash = writeWhole(taken, "new");
    ASSERT_TRUE(clash.has_value());
    EXPECT_TRUE(QFileInfo(taken + QStringLiteral("/inside")).isDir());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("history.csv")})
        << "no temporary file is left behind";
}

// The save dialog opens in the documents folder where there is one, else in the home folder, never in
// the process's working folder.
TEST(HistoryCsvWrite, TheDialogOpensInTheDocumentsFolderOrElseAtHome) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString documents = home.filePath(QStringLiteral("Documents"));
    EXPECT_EQ(historyExport::saveFolder(documents, home.path()), home.path()) << "no documents folder";
    EXPECT_EQ(historyExport::saveFolder(QString(), home.path()), home.path());
    ASSERT_TRUE(QDir().mkpath(documents));
    EXPECT_EQ(historyExport::saveFolder(documents, home.path()), documents);
}

} // namespace
