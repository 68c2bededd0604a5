#include "platform/discovery/ServiceDiscovery.h"
#include "tools/harness/EventLoopWait.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace platform::discovery;
using harness::waitFor;

const QString kType = QStringLiteral("_brenmoralix._tcp");

TEST(LoopbackRegistryTest, ABrowseSeesAServiceWithItsTxtRecordUntilItIsWithdrawn) {
    QTemporaryDir folder;
    auto publisher = makeLoopbackRegistry(folder.path());
    auto browser = makeLoopbackRegistry(folder.path());
    std::vector<ServiceEntry> seen;
    int reports = 0;
    auto browse = browser->browse(kType, [&](const std::vector<ServiceEntry>& entries) {
        seen = entries;
        ++reports;
    });
    ASSERT_TRUE(waitFor([&] { return reports >= 1; }, 10000));
    EXPECT_TRUE(seen.empty());

    QString error;
    auto other = publisher->publish(QStringLiteral("_other._tcp"), 4000, {}, &error);
    auto publication = publisher->publish(kType, 4242, {{QStringLiteral("deviceID"), QStringLiteral("MAC-B")}}, &error);
    ASSERT_TRUE(publication && other) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }, 10000));
    EXPECT_EQ(seen[0].type, kType);
    EXPECT_EQ(seen[0].host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(seen[0].port, 4242);
    EXPECT_EQ(seen[0].txt.value(QStringLiteral("deviceID")), QStringLiteral("MAC-B"));

    publication.reset();
    ASSERT_TRUE(waitFor([&] { return seen.empty(); }, 10000));
}

TEST(LoopbackRegistryTest, AServiceOfAProcessThatIsGoneOrAnUnreadableEntryIsPassedOver) {
    QTemporaryDir folder;
    // pid 0 is never a publisher; a huge pid is no process.
    for (const char* entry : {R"({"name":"a","type":"_brenmoralix._tcp","port":1,"pid":0})",
                              R"({"name":"b","type":"_brenmoralix._tcp","port":1,"pid":2147483646})",
                              R"({"name":"c","type":"_brenmoralix._tcp","port":70000,"pid":1})", "not json"}) {
        QFile file(folder.filePath(QString::number(qHash(QByteArray(entry))) + QStringLiteral(".json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(entry);
    }
    auto registry = makeLoopbackRegistry(folder.path());
    QString error;
    auto live = registry->publish(kType, 5000, {}, &error);
    std::vector<ServiceEntry> seen;
    auto browse = registry->browse(kType, [&](const std::vector<ServiceEntry>& entries) { seen = entries; });
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }, 10000));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].port, 5000);
}

} // namespace
