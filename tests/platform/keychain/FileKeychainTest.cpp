/*
 * Checks the keychain kept in a JSON file through the status each call returns. One test takes an
 * item through adding, reading and removing, and the other puts unusable content in the file and
 * expects both reading and adding to report it.
 */
#include "platform/keychain/FileKeychain.h"
#include "tests/support/TestRoot.h"

#include <gtest/gtest.h>

using namespace platform::keychain;

namespace {

TEST(FileKeychainTest, DistinguishesFoundNotFoundAndDuplicate) {
    testsupport::TestRoot root;
    FileKeychain keychain(root.filePath(QStringLiteral("k/keychain.json")));
    // The size is given explicitly because the data starts with a zero byte, which would otherwise
    // end the string at once. It also shows that secrets are kept as bytes, not text.
    const GenericPassword item{QStringLiteral("svc"), QStringLiteral("acct"), QByteArray("\x00\x01secret", 8)};

    EXPECT_EQ(keychain.copyData(item.service, item.account).status, Status::ItemNotFound);
    EXPECT_EQ(keychain.add(item), Status::Success);
    EXPECT_EQ(keychain.add(item), Status::DuplicateItem);
    const ReadResult read = keychain.copyData(item.service, item.account);
    EXPECT_EQ(read.status, Status::Success);
    EXPECT_EQ(read.data, item.data);
    // Service and account together address an item.
    EXPECT_EQ(keychain.copyData(item.account, item.service).status, Status::ItemNotFound);
    EXPECT_EQ(keychain.remove(item.service, item.account), Status::Success);
    EXPECT_EQ(keychain.remove(item.service, item.account), Status::ItemNotFound);
}

TEST(FileKeychainTest, StoreThatIsNotAKeychainIsUnreadable) {
    testsupport::TestRoot root;
    const QString path = root.filePath(QStringLiteral("keychain.json"));
    // The cases go from broken syntax to finer faults: a wrong top-level type, another version,
    // data that is not Base64, and an account that is a number.
    const QByteArray cases[] = {
        "not json",
        "[]",
        R"({"version":2,"items":[]})",
        R"({"version":1,"items":[{"service":"s","account":"a","data":"%%%"}]})",
        R"({"version":1,"items":[{"service":"s","account":7,"data":""}]})",
    };
    for (const QByteArray& content : cases) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        FileKeychain keychain(path);
        EXPECT_EQ(keychain.copyData(QStringLiteral("s"), QStringLiteral("a")).status, Status::StoreUnreadable)
            << content.constData();
        // Adding must fail as well: treating the store as empty would hide whatever it held.
        EXPECT_EQ(keychain.add({QStringLiteral("s"), QStringLiteral("b"), "x"}), Status::StoreUnreadable);
    }
}

} // namespace
