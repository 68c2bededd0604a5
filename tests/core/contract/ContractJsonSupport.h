#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace contracttest {

// The text of a golden file of tests/core/contract/golden.
QByteArray golden(const QString& name);
// `ours` is the text of the golden file `name`. With BRX_REGENERATE_CONTRACT=1 in the environment it
// becomes it instead: the file is written anew from `ours`, for the diff to be reviewed and kept.
::testing::AssertionResult matchesGolden(const QByteArray& ours, const QString& name);
// The golden file as an object, to derive broken variants from.
QJsonObject goldenObject(const QString& name);
QByteArray compact(const QJsonObject& object);

// Python's json module reads `ours` and the golden file and finds the same value.
::testing::AssertionResult pythonReadsSameAsGolden(const QByteArray& ours, const QString& goldenName);

} // namespace contracttest
