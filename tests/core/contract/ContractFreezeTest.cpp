// The contract the two programs speak, frozen: the service's methods, the application's callbacks
// and the records' keys, written out from the tables as one text (golden/contract.txt) that this
// test compares. A change to the wire is then one diff of that text to review. After a deliberate
// change, write it anew and review the diff:
//   BRX_REGENERATE_CONTRACT=1 ctest --test-dir build -R test_core_contract
#include "core/contract/BrenmoralixProtocol.h"

#include "ContractJsonSupport.h"

#include <gtest/gtest.h>

using platform::ipc::ValueKind;
using platform::ipc::ValueSpec;

namespace {

QString onTheLink(const ValueSpec& value) {
    QString text;
    switch (value.kind) {
    case ValueKind::Bool:
        text = QStringLiteral("bool");
        break;
    case ValueKind::Int:
        text = QStringLiteral("int64");
        break;
    case ValueKind::UInt8:
        text = QStringLiteral("uint8");
        break;
    case ValueKind::Double:
        text = QStringLiteral("double");
        break;
    case ValueKind::String:
        text = QStringLiteral("string");
        break;
    case ValueKind::Number:
        text = QStringLiteral("number");
        break;
    case ValueKind::Record:
        text = value.admittedRecords.join(QLatin1Char('|'));
        break;
    case ValueKind::RecordArray:
        text = QLatin1Char('[') + value.admittedRecords.join(QLatin1Char('|')) + QLatin1Char(']');
        break;
    }
    return value.optional ? text + QLatin1Char('?') : text;
}

QString onTheLink(const QList<ValueSpec>& values) {
    QStringList each;
    for (const ValueSpec& value : values)
        each << onTheLink(value);
    return QLatin1Char('(') + each.join(QStringLiteral(", ")) + QLatin1Char(')');
}

QString onTheLink(const platform::ipc::MethodSpec& method) {
    return onTheLink(method.arguments) +
           (method.reply ? QStringLiteral(" -> ") + onTheLink(*method.reply) : QStringLiteral(" one way"));
}

QStringList keysOf(QCborMap map) {
    map.remove(platform::ipc::kRecordTypeKey);
    QStringList keys;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        keys << it.key().toString();
    return keys;
}

QByteArray contractText() {
    QStringList lines{
        QStringLiteral("# The contract between the application and the service, written from the tables by"),
        QStringLiteral("# tests/core/contract/ContractFreezeTest.cpp. Do not edit: after a deliberate change, run"),
        QStringLiteral("#   BRX_REGENERATE_CONTRACT=1 ctest --test-dir build -R test_core_contract"),
        QStringLiteral("# and review the diff. Selectors and keys are what the other program sends: keep them."),
        {},
        QStringLiteral("## The service's methods: name | selector | signature | on the link | rate limit | owner"),
    };
    const auto& service = brenmoralixDaemonInterface();
#define BRX_CONTRACT_METHOD_LINE(name, selector, signature, rateLimit, owner)                                          \
    lines << QStringList{QStringLiteral(#name),      QStringLiteral(selector),                                         \
                         QStringLiteral(#signature), onTheLink(*service.find(DaemonSelector::name)),                   \
                         QStringLiteral(#rateLimit), QStringLiteral(#owner)}                                           \
                 .join(QStringLiteral(" | "));
    BRX_DAEMON_METHODS(BRX_CONTRACT_METHOD_LINE)
#undef BRX_CONTRACT_METHOD_LINE

    lines << QString() << QStringLiteral("## The application's callbacks: selector | on the link | optional");
    const platform::ipc::InterfaceSpec client = brenmoralixClientInterface();
    for (const auto& method : client.methods())
        lines << method.selector + QStringLiteral(" | ") + onTheLink(method) + QStringLiteral(" | ") +
                     (method.optional ? QStringLiteral("optional") : QStringLiteral("required"));

    lines << QString() << QStringLiteral("## KXBatteryState, in its order on the link: key | type | start");
#define BRX_CONTRACT_FIELD_LINE(key, type, start, ...)                                                                 \
    lines << QStringList{QStringLiteral(#key), QStringLiteral(#type), QStringLiteral(#start)}.join(                    \
        QStringLiteral(" | "));
    BRX_BATTERY_STATE(BRX_CONTRACT_FIELD_LINE)
#undef BRX_CONTRACT_FIELD_LINE

    lines << QString() << QStringLiteral("## KXHistorySnapshot, in its order on the link: key");
    lines << keysOf(platform::ipc::encodeRecord(KXHistorySnapshot{}));
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

// A value for an optional field, which the link leaves out while it holds none.
template <class T> void holdSome(T&) {}
template <class T> void holdSome(std::optional<T>& value) {
    value = T{};
}

} // namespace

TEST(ContractFreeze, TheTablesGiveTheKeptContract) {
    registerBrenmoralixRecordTypes();
    EXPECT_TRUE(contracttest::matchesGolden(contractText(), QStringLiteral("contract.txt")));
}

// What the text says of the record is what goes on the link: every row's key, in the table's order.
TEST(ContractFreeze, TheRecordCarriesEveryRowInOrder) {
    KXBatteryState full;
#define BRX_HOLD_SOME(key, ...) holdSome(full.key);
    BRX_BATTERY_STATE(BRX_HOLD_SOME)
#undef BRX_HOLD_SOME
    QStringList rows;
    for (const auto& field : contract::state::kBatteryStateFields)
        rows << QString::fromLatin1(field.key);
    EXPECT_EQ(keysOf(platform::ipc::encodeRecord(full)), rows);
}
