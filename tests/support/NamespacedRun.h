#pragma once

#include "tools/harness/NamespacedAvahi.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <iostream>

// The outer run of a test whose hosts each have namespaces of their own: this program again, running
// `filter`, with `roleVariable` set to "a", in network, mount and process namespaces of its own; it
// skips where the machine cannot make them. The lines of the inner run that hold `report` are said
// again in this run's output.
inline void runInsideNamespaces(const QString& filter, const char* roleVariable, int timeoutMs, const QString& report) {
    QStringList missing;
    const QString unavailable = harness::namespacesUnavailable(&missing);
    if (!unavailable.isEmpty())
        GTEST_SKIP() << unavailable.toStdString();
    ASSERT_TRUE(missing.isEmpty()) << missing.join(' ').toStdString() << " missing: run scripts/setup-debian";
    QString output;
    const int status = harness::runSelfInNamespaces(filter, QString::fromLatin1(roleVariable), QStringLiteral("a"),
                                                    &output, timeoutMs);
    EXPECT_EQ(status, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
    for (const QString& line : output.split(QLatin1Char('\n')).filter(report))
        std::cout << line.toStdString() << "\n";
}
