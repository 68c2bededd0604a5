/*
 * Tests how the sync store's location, encryption key and password are derived from preferences
 * and a keychain, and how an opener turns them into an open store. The first tests call
 * cloudStoreSettings() directly; the later ones go through the function that storeOpener()
 * returns, which works the settings out anew at each call. Real files under a per-test root back
 * the cases, so permissions, bytes left untouched and files moved aside are checked on disk.
 */
#include "core/sync/CloudStoreSettings.h"
#include "platform/keychain/FileKeychain.h"
#include "platform/prefs/MemoryPreferences.h"
#include "tests/core/services/LogCapture.h"
#include "tests/support/TestRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace devicesync;

namespace {

// GoogleTest builds a new fixture for each test, so no preference, keychain entry or key file
// carries over from one test to the next.
class CloudStoreSettingsTest : public ::testing::Test {
protected:
    // Must stay declared before keychain: members are initialised in declaration order, and the
    // keychain's path is taken from root.
    testsupport::TestRoot root;
    platform::MemoryPreferences preferences;
    platform::keychain::FileKeychain keychain{root.filePath(QStringLiteral("keychain.json"))};
};

TEST_F(CloudStoreSettingsTest, TheDefaultsPlaceAPrivateDatabaseAndKeyInTheUsersDataFolder) {
    // Nothing is set in the preferences or the keychain here, so location and key both come from
    // the defaults, and the key file exists once this call returns.
    auto first = cloudStoreSettings(preferences, keychain);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(first.value().location.startsWith(root.path()));
    EXPECT_TRUE(first.value().location.endsWith(QStringLiteral("/records.sqlite")));
    EXPECT_EQ(first.value().encryptionKey.size(), 32);
    EXPECT_TRUE(first.value().password.isEmpty());
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // The mask leaves no bit when group and others have no access: rw------- passes, while
    // rw-r--r-- would fail through ReadGroup and ReadOther.
    EXPECT_FALSE(QFile::permissions(defaultAccountKeyFile()) & others);
    EXPECT_TRUE(QFile::permissions(defaultAccountKeyFile()) & QFileDevice::ReadOwner);
    // The next launch reads the same key back.
    EXPECT_EQ(cloudStoreSettings(preferences, keychain).value().encryptionKey, first.value().encryptionKey);
}

TEST_F(CloudStoreSettingsTest, ASharedServerTakesItsPasswordFromTheKeychain) {
    // The location comes back unchanged, user part included; the password travels in its own field
    // and is not spliced into the address.
    preferences.setString(kDatabaseLocationKey, QStringLiteral("postgresql://db.example/brx?user=ada"));
    keychain.add({kDatabasePasswordService, kDatabasePasswordAccount, QByteArray("s3cret")});
    auto settings = cloudStoreSettings(preferences, keychain);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings.value().location, QStringLiteral("postgresql://db.example/brx?user=ada"));
    EXPECT_EQ(settings.value().password, QStringLiteral("s3cret"));
}

TEST_F(CloudStoreSettingsTest, AKeyFileWithoutAKeyIsAnErrorAndIsLeftAsItWas) {
    const QString path = root.filePath(QStringLiteral("shared.key"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("c2hvcnQ=\n");
    // Closing flushes the buffered bytes; without it the settings code could find an empty file
    // instead of this content.
    file.close();
    preferences.setString(kAccountKeyFileKey, path);
    auto settings = cloudStoreSettings(preferences, keychain);
    ASSERT_FALSE(settings.ok());
    EXPECT_TRUE(settings.error().description.contains(path));
    // Reads the file again to show that the failed call did not replace its content with a new
    // key.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("c2hvcnQ=\n"));
}

// The opener reads the preferences at each attempt: a database placed after start-up is reached at
// the next one, and one that cannot be opened says why.
TEST_F(CloudStoreSettingsTest, TheOpenerFollowsThePreferencesAtEachAttempt) {
    auto shared = std::make_shared<platform::MemoryPreferences>();
    // The opener shares ownership of these preferences, so the test can change them afterwards
    // through its own pointer.
    const auto open = storeOpener(shared, keychain);
    const QString notADatabase = root.filePath(QStringLiteral("notes.txt"));
    QFile notes(notADatabase);
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    // The content has to be filled in: SQLite takes an empty file for a new database, and the open
    // would then succeed.
    notes.write(QByteArray(4096, 'n'));
    notes.close();
    shared->setString(kDatabaseLocationKey, notADatabase);
    shared->setString(kAccountKeyFileKey, root.filePath(QStringLiteral("account.key")));
    auto failed = open();
    ASSERT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().description.isEmpty());

    // Only the location changes between the two attempts, and the same opener is used, so success
    // here shows that the earlier failure and path were not remembered.
    shared->setString(kDatabaseLocationKey, root.filePath(QStringLiteral("records.sqlite")));
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().description.toStdString();
    EXPECT_EQ(opened.value()->backendName(), QStringLiteral("sqlite"));
}

// The default database file, damaged: moved aside (kept, not lost) and a new one started, which
// the next opens use; said once. A file the user placed is left as it is (above).
TEST_F(CloudStoreSettingsTest, ADamagedDefaultDatabaseIsMovedAsideAndANewOneStarted) {
    auto shared = std::make_shared<platform::MemoryPreferences>();
    const auto open = storeOpener(shared, keychain);
    const QString location = defaultDatabaseLocation();
    // QFile does not create missing folders, and nothing has opened a store yet that could have
    // made this one.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(location).absolutePath()));
    QFile damaged(location);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write(QByteArray(4096, 'n'));
    damaged.close();

    // Starts capturing before the first open, because the message is expected during that call.
    LogCapture log;
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << opened.error().description.toStdString();
    EXPECT_EQ(opened.value()->backendName(), QStringLiteral("sqlite"));
    // The suffix after "corrupt-" varies, so the moved file is found by pattern; exactly one match
    // also shows it was not moved twice.
    const QStringList kept =
        QDir(QFileInfo(location).absolutePath()).entryList({QStringLiteral("records.sqlite.corrupt-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    QFile keptFile(QFileInfo(location).absolutePath() + QLatin1Char('/') + kept.first());
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keptFile.readAll(), QByteArray(4096, 'n'));
    EXPECT_EQ(log.captured().filter(QStringLiteral("moved aside")).size(), 1);
    // Lets go of the first store so that the next open starts from the new file. The count of
    // messages staying at 1 shows that this file was accepted and not moved aside again.
    opened.value().reset();
    EXPECT_TRUE(open().ok());
    EXPECT_EQ(log.captured().filter(QStringLiteral("moved aside")).size(), 1);
}

} // namespace
