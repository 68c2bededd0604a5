// The settings record the application sends as JSON text, read as the service reads it: any text
// either fails to decode or gives settings that, kept within their ranges, write and read back the
// same. Large and deeply nested texts are in the seeds.

#include "core/contract/DaemonSettings.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<DaemonSettings> decoded = DaemonSettings::fromJson(text);
    if (!decoded)
        return 0;
    const DaemonSettings clamped = decoded->clamped();
    const std::optional<QByteArray> written = clamped.toJson();
    fuzz::require(written.has_value(), "settings kept within their ranges can be written");
    const std::optional<DaemonSettings> reread = DaemonSettings::fromJson(*written);
    fuzz::require(reread.has_value(), "written settings read back");
    fuzz::require(reread->clamped().toJson() == written, "settings survive a second round trip");
    return 0;
}
