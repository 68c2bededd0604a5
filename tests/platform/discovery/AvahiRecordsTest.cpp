#include "platform/discovery/ServiceDiscovery.h"

#include <QDBusArgument>

#include <gtest/gtest.h>

namespace {

using namespace platform::discovery;

const QString kBrowsedType = QStringLiteral("_brenmoralix._tcp");

// A resolver's "Found" arguments: interface, protocol, name, type, domain, host, aprotocol, address,
// port, txt, flags.
QList<QVariant> found(const QString& name, const QString& address, uint port, QList<QByteArray> txt = {},
                      const QString& type = kBrowsedType) {
    return {2,
            0,
            name,
            type,
            QStringLiteral("local"),
            QStringLiteral("mac-b.local"),
            0,
            address,
            QVariant::fromValue(quint16(port)),
            QVariant::fromValue(txt),
            0u};
}

TEST(AvahiRecordsTest, TheInstanceNameFitsALabelAndIsNeverCutInsideACharacter) {
    EXPECT_EQ(avahiInstanceName(QStringLiteral("mac-b")), QStringLiteral("Brenmoralix on mac-b"));
    EXPECT_EQ(avahiInstanceName(QString()), QStringLiteral("Brenmoralix on Mac"));
    // "Brenmoralix on " is 15 bytes; each "é" 2 and each "€" 3, so the 63rd byte falls inside one.
    for (const QString& host :
         {QString(30, QChar(0xe9)), QStringLiteral("a") + QString(30, QChar(0x20ac)), QString(60, u'x')}) {
        const QString name = avahiInstanceName(host);
        EXPECT_LE(name.toUtf8().size(), 63) << host.toStdString();
        EXPECT_GE(name.toUtf8().size(), 61) << host.toStdString();
        EXPECT_FALSE(name.contains(QChar::ReplacementCharacter)) << name.toStdString();
        EXPECT_TRUE(host.startsWith(name.mid(15))) << name.toStdString();
    }
}

TEST(AvahiRecordsTest, AResolvedServiceBecomesAnEntryWithItsDeviceID) {
    const auto entry = entryFromAvahi(kBrowsedType, found(QStringLiteral("Brenmoralix on mac-b"),
                                                          QStringLiteral("169.254.7.2"), 4242, {"deviceID=MAC-B"}));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, QStringLiteral("Brenmoralix on mac-b"));
    EXPECT_EQ(entry->host, QStringLiteral("169.254.7.2"));
    EXPECT_EQ(entry->port, 4242);
    EXPECT_EQ(entry->txt.value(QStringLiteral("deviceID")), QStringLiteral("MAC-B"));
}

TEST(AvahiRecordsTest, AResolvedServiceOutOfBoundsIsPassedOver) {
    const QString name = QStringLiteral("mac");
    const QString address = QStringLiteral("169.254.7.2");
    const struct {
        const char* why;
        QList<QVariant> args;
    } cases[] = {
        {"another type", found(name, address, 80, {}, QStringLiteral("_other._tcp"))},
        {"port 0", found(name, address, 0)},
        {"no name", found(QString(), address, 80)},
        {"a name longer than a DNS label", found(QString(64, QLatin1Char('a')), address, 80)},
        {"a control character in the name", found(QStringLiteral("mac\nforged line"), address, 80)},
        {"an address that is not one", found(name, QStringLiteral("mac-b.local"), 80)},
        {"a multicast address", found(name, QStringLiteral("224.0.0.251"), 80)},
        {"the unspecified address", found(name, QStringLiteral("0.0.0.0"), 80)},
        {"too few arguments", found(name, address, 80).mid(0, 10)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(entryFromAvahi(kBrowsedType, c.args)) << c.why;
}

TEST(AvahiRecordsTest, TxtEntriesThatBreakTheRulesArePassedOverAndTheFirstOfAKeyCounts) {
    const QList<QByteArray> entries{
        "deviceID=MAC-B",
        "DEVICEID=MAC-EVIL",            // the same key in other case: the first counts
        "=no-key",                      // no key
        "bad\x01key=x",                 // a key with a control byte
        "name=\xff\xfe",                // a value that is not UTF-8
        "line=a\nb",                    // a value with a line break
        "flag",                         // a key alone is a boolean attribute
        "long=" + QByteArray(300, 'x'), // longer than a TXT string holds
        "",                             // empty
    };
    const QMap<QString, QString> txt = txtFromAvahi(entries);
    EXPECT_EQ(txt, (QMap<QString, QString>{{QStringLiteral("deviceID"), QStringLiteral("MAC-B")},
                                           {QStringLiteral("flag"), QString()}}));

    QList<QByteArray> many;
    for (int i = 0; i < 200; ++i)
        many.append("k" + QByteArray::number(i) + "=v");
    EXPECT_EQ(txtFromAvahi(many).size(), 64);
}

TEST(AvahiRecordsTest, ALinkLocalIPv6AddressKeepsTheInterfaceItWasSeenOn) {
    // Interface 1 is the loopback interface on Linux; an index no interface has gives nothing.
    auto args = found(QStringLiteral("mac"), QStringLiteral("fe80::1"), 80);
    args[0] = 1;
    const auto entry = entryFromAvahi(kBrowsedType, args);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->host, QStringLiteral("fe80::1%lo"));
    args[0] = 99999;
    EXPECT_FALSE(entryFromAvahi(kBrowsedType, args));
}

} // namespace
