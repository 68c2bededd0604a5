/*
 * Feeds small property lists to readPropertyList through a temporary file. A good definition must
 * come back as a map with typed, nested values, and anything else as an empty result.
 */
#include "platform/servicemanagement/PropertyList.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using platform::servicemanagement::readPropertyList;

namespace {

// Each call overwrites the same job.plist, so a returned path is good only until the next call.
// The file is flushed and closed on return, before the caller reads it. EXPECT is used because
// ASSERT cannot be used in a function that returns a value.
QString write(const QTemporaryDir& dir, const QByteArray& text) {
    const QString path = dir.filePath(QStringLiteral("job.plist"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    return path;
}

TEST(PropertyList, ReadsTheTopDictionaryOfAJobDefinition) {
    QTemporaryDir dir;
    const auto plist = readPropertyList(write(dir, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>Label</key><string>app.brenmoralix.daemon</string>
  <key>KeepAlive</key><true/>
  <key>ThrottleInterval</key><integer>10</integer>
  <key>MachServices</key><dict><key>app.brenmoralix.daemon</key><true/></dict>
  <key>AssociatedBundleIdentifiers</key><array><string>app.brenmoralix.ostrelle</string></array>
</dict></plist>)"));
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->value("Label").toString(), "app.brenmoralix.daemon");
    EXPECT_TRUE(plist->value("KeepAlive").toBool());
    EXPECT_EQ(plist->value("ThrottleInterval").toInt(), 10);
    EXPECT_TRUE(plist->value("MachServices").toMap().value("app.brenmoralix.daemon").toBool());
    EXPECT_EQ(plist->value("AssociatedBundleIdentifiers").toList().value(0).toString(), "app.brenmoralix.ostrelle");
}

TEST(PropertyList, RefusesWhatIsNotAPropertyListDictionary) {
    QTemporaryDir dir;
    // In turn: no XML at all, a top element that is not a dictionary, a value without its key, and
    // a key without its value.
    for (const QByteArray& text : {QByteArray("not xml"), QByteArray("<plist><array/></plist>"),
                                   QByteArray("<plist><dict><string>no key</string></dict></plist>"),
                                   QByteArray("<plist><dict><key>Program</key></dict></plist>")}) {
        EXPECT_FALSE(readPropertyList(write(dir, text))) << text.constData();
    }
    // A file that cannot be opened gives the same empty result as a malformed one.
    EXPECT_FALSE(readPropertyList(dir.filePath(QStringLiteral("missing.plist"))));
}

} // namespace
