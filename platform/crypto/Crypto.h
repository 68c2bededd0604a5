#pragma once

#include <QByteArray>

#include <optional>

// The few primitives the sync code and its transports share: random bytes, SHA-256 and
// AES-256-GCM, on OpenSSL. Every function is safe from any thread and never throws.
namespace platform::crypto {

inline constexpr int kAesKeySize = 32;
inline constexpr int kGcmNonceSize = 12;
inline constexpr int kGcmTagSize = 16;

// `count` bytes from the system's cryptographically secure generator; nothing when it fails.
std::optional<QByteArray> randomBytes(int count);

// The 32-byte SHA-256 digest of `data`.
QByteArray sha256(const QByteArray& data);

// Seals `plaintext` under a 32-byte key with a fresh random nonce. The result is the nonce, the
// ciphertext and the tag, in that order. Nothing when the key is not 32 bytes or the generator fails.
std::optional<QByteArray> aesGcmSeal(const QByteArray& key, const QByteArray& plaintext,
                                     const QByteArray& associatedData = {});

// Opens what aesGcmSeal made. Nothing when the key is not 32 bytes, the box is too short, or the tag
// does not verify (a wrong key, other associated data, or any change to the box).
std::optional<QByteArray> aesGcmOpen(const QByteArray& key, const QByteArray& sealed,
                                     const QByteArray& associatedData = {});

} // namespace platform::crypto
