/*
 * Random bytes, a SHA-256 digest and AES-256-GCM encryption over OpenSSL's EVP calls. Sealing
 * draws a new nonce for each message and returns nonce, ciphertext and tag as one array; opening
 * cuts that same layout apart, so the two must change together. No state is kept between calls:
 * each seal or open makes its own cipher context, freed on every return path.
 */
#include "platform/crypto/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace platform::crypto {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The non-const data() detaches a shared QByteArray first, so writing through this pointer leaves
// other copies alone.
unsigned char* bytes(QByteArray& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}
const unsigned char* bytes(const QByteArray& data) {
    return reinterpret_cast<const unsigned char*>(data.constData());
}

} // namespace

// A count of 0 gives an empty array, not nullopt, which is kept for a negative count or a failed
// generator.
std::optional<QByteArray> randomBytes(int count) {
    if (count < 0)
        return std::nullopt;
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0 && RAND_bytes(bytes(out), count) != 1)
        return std::nullopt;
    return out;
}

QByteArray sha256(const QByteArray& data) {
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_Digest(data.constData(), static_cast<size_t>(data.size()), bytes(digest), &length, EVP_sha256(), nullptr);
    return digest;
}

std::optional<QByteArray> aesGcmSeal(const QByteArray& key, const QByteArray& plaintext,
                                     const QByteArray& associatedData) {
    if (key.size() != kAesKeySize)
        return std::nullopt;
    const std::optional<QByteArray> nonce = randomBytes(kGcmNonceSize);
    if (!nonce)
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // No nonce length is set, so kGcmNonceSize must equal the cipher's default of 12 bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(*nonce)) != 1)
        return std::nullopt;
    int length = 0;
    // A null output pointer marks the input as associated data: the tag covers it, but it is not
    // stored in the result, so the opener must supply the same bytes.
    if (!associatedData.isEmpty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData), int(associatedData.size())) != 1)
        return std::nullopt;
    QByteArray out = *nonce;
    out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
    unsigned char* cipher = bytes(out) + kGcmNonceSize;
    int written = 0;
    if (!plaintext.isEmpty()) {
        if (EVP_EncryptUpdate(ctx.get(), cipher, &length, bytes(plaintext), int(plaintext.size())) != 1)
            return std::nullopt;
        written = length;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &length) != 1)
        return std::nullopt;
    // The tag exists only after the final call. GCM does not pad: 5 bytes of plaintext give 5 of
    // ciphertext, with the tag right behind.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, cipher + plaintext.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> aesGcmOpen(const QByteArray& key, const QByteArray& sealed,
                                     const QByteArray& associatedData) {
    // A shorter input would make cipherSize negative; exactly nonce plus tag is a sealed empty
    // plaintext.
    if (key.size() != kAesKeySize || sealed.size() < kGcmNonceSize + kGcmTagSize)
        return std::nullopt;
    const int cipherSize = int(sealed.size()) - kGcmNonceSize - kGcmTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(sealed)) != 1)
        return std::nullopt;
    int length = 0;
    if (!associatedData.isEmpty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes(associatedData), int(associatedData.size())) != 1)
        return std::nullopt;
    QByteArray plain(cipherSize, Qt::Uninitialized);
    int written = 0;
    if (cipherSize > 0) {
        if (EVP_DecryptUpdate(ctx.get(), bytes(plain), &length, bytes(sealed) + kGcmNonceSize, cipherSize) != 1)
            return std::nullopt;
        written = length;
    }
    QByteArray tag = sealed.right(kGcmTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, bytes(tag)) != 1)
        return std::nullopt;
    // The tag is checked here, so the decrypted bytes must not leave the function earlier. A wrong
    // key, altered bytes or different associated data give nullopt.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &length) != 1)
        return std::nullopt;
    return plain;
}

} // namespace platform::crypto
