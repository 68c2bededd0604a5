// An identity token as the sign-in's callback carries it, from any page that opens the application's
// address: its three base64url segments, the header and the claims read as JSON objects. A segment
// decodes only in its one canonical spelling, so what decodes encodes back to the very text.

#include "core/sync/IdentityToken.h"
#include "tests/fuzz/project/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray token(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& segment : token.split('.')) {
        if (const std::optional<QByteArray> bytes = identitytoken::base64UrlDecode(segment))
            fuzz::require(bytes->toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) == segment,
                          "a segment decodes only in its canonical spelling");
        (void)identitytoken::decodeJWTPart(segment);
    }
    return 0;
}
