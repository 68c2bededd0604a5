// The two records of the link, decoded from any bytes as the application reads the service's state
// and history: a decode either fails or gives a record that encodes and reads back the same.

#include "core/contract/BrenmoralixProtocol.h"
#include "platform/ipc/Record.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

using namespace platform::ipc;

namespace {

template <typename T> void decodeAndRoundTrip(const QByteArray& bytes) {
    RecordReader reader = RecordReader::fromCbor(bytes);
    const std::optional<T> decoded = decodeRecord<T>(reader);
    if (!decoded)
        return;
    const QByteArray encoded = encodeRecordCbor(*decoded);
    RecordReader again = RecordReader::fromCbor(encoded);
    const std::optional<T> reread = decodeRecord<T>(again);
    fuzz::require(reread.has_value(), "a decoded record encodes to a readable one");
    fuzz::require(encodeRecordCbor(*reread) == encoded, "a record survives a second round trip");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    decodeAndRoundTrip<KXBatteryState>(bytes);
    decodeAndRoundTrip<KXHistorySnapshot>(bytes);
    return 0;
}
