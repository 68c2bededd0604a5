#include "tests/platform/ipc/IpcTestSupport.h"

using namespace platform::ipc;

namespace ipctest {

InterfaceSpec serviceInterface() {
    return InterfaceSpec(
        kServiceInterface,
        {
            {QStringLiteral("echo:withReply:"), {ValueSpec::string()}, QList{ValueSpec::string()}},
            {QStringLiteral("note:"), {ValueSpec::integer()}, std::nullopt},
            {QStringLiteral("sampleWithReply:"), {}, QList{ValueSpec::record(QStringLiteral("Sample"))}},
            {QStringLiteral("historyWithReply:"), {}, QList{ValueSpec::recordArray({QStringLiteral("Sample")})}},
            {QStringLiteral("store:withReply:"),
             {ValueSpec::record(QStringLiteral("Sample"))},
             QList{ValueSpec::boolean(), ValueSpec::optionalString()}},
            {QStringLiteral("holdWithReply:"), {}, QList{ValueSpec::boolean()}},
        });
}

InterfaceSpec clientInterface() {
    return InterfaceSpec(
        kClientInterface,
        {
            {QStringLiteral("sampleDidChange:"), {ValueSpec::record(QStringLiteral("Sample"))}, std::nullopt},
            {QStringLiteral("progress:"), {ValueSpec::real()}, std::nullopt, true},
        });
}

void registerTestRecords() {
    registerRecordType<Sample>();
    registerRecordType<Other>();
}

} // namespace ipctest
