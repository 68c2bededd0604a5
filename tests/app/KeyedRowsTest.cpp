#include "Brenmoralix/frame/KeyedRows.h"
#include "tests/app/RowChanges.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>

namespace {

// Rows named by their keys, each with a value: "a=1 b=2".
QList<QVariantMap> rowsOf(const QString& text) {
    QList<QVariantMap> rows;
    for (const QString& entry : text.split(u' ', Qt::SkipEmptyParts)) {
        const QStringList parts = entry.split(u'=');
        rows.append({{QStringLiteral("key"), parts.at(0)}, {QStringLiteral("value"), parts.value(1)}});
    }
    return rows;
}

// A new list shows as the rows that differ: a changed value in place, a moved row moved, rows that
// came or went inserted or removed, never a reset; the view's items of the other rows stay. Qt's model
// tester checks every step (and stops the test at the first inconsistent one).
TEST(KeyedRows, ANewListIsAnnouncedAsTheRowsThatDiffer) {
    const struct {
        const char* what;
        const char* from;
        const char* to;
        QStringList announced;
    } cases[] = {
        {"the same list", "a=1 b=2 c=3", "a=1 b=2 c=3", {}},
        {"one value", "a=1 b=2 c=3", "a=1 b=5 c=3", {"changed 1 [value]"}},
        {"one row came", "a=1 c=3", "a=1 b=2 c=3", {"inserted 1"}},
        {"one row went", "a=1 b=2 c=3", "a=1 c=3", {"removed 1"}},
        {"the last row first", "a=1 b=2 c=3", "c=3 a=1 b=2", {"moved 2 to 0"}},
        {"moved and changed", "a=1 b=2", "b=4 a=1", {"moved 1 to 0", "changed 0 [value]"}},
        {"all new", "a=1 b=2", "c=3", {"removed 1", "removed 0", "inserted 0"}},
        {"from nothing", "", "a=1 b=2", {"inserted 0", "inserted 1"}},
        // Rows of one key are told apart by their order: the second of two "a" went.
        {"equal keys", "a=1 a=2 b=3", "a=1 b=3", {"removed 1"}},
    };
    for (const auto& c : cases) {
        KeyedRows rows({QByteArrayLiteral("key"), QByteArrayLiteral("value")});
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
        rows.setRows(rowsOf(QString::fromLatin1(c.from)));
        RowChanges changes(&rows);
        rows.setRows(rowsOf(QString::fromLatin1(c.to)));
        EXPECT_EQ(changes.take(), c.announced) << c.what;
        EXPECT_EQ(rows.rows(), rowsOf(QString::fromLatin1(c.to))) << c.what;
        for (int row = 0; row < rows.count(); ++row)
            EXPECT_EQ(rows.data(rows.index(row), Qt::UserRole + 1), rows.rows().at(row).value(QStringLiteral("value")))
                << c.what;
    }
}

} // namespace
