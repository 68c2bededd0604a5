#pragma once

// The layout of our signatures, shared by the signer and the verifier.

#include "platform/identity/CodeSignature.h"
#include "platform/identity/PinnedCode.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <openssl/x509.h>

#include <chrono>
#include <optional>

namespace platform::identity::format {

inline constexpr int kVersion = 1;
// The largest signature file we read: far above any real one, far below trouble.
inline constexpr qint64 kMaxSignatureFileSize = 16 * 1024 * 1024;

struct Manifest {
    QString identifier;
    QString teamIdentifier;
    QMap<QString, QString> files; // path relative to the sealed root -> "sha256:<hex>" or "symlink:<target>"
    QByteArray certificatePem;
};

// The team a certificate names: the organisational unit of its subject; empty when it has none or
// several. What the signer records and what the verifier reads, so that both agree.
QString teamIdentifier(X509* certificate);

QByteArray encodeManifest(const Manifest& manifest);
std::optional<Manifest> decodeManifest(const QByteArray& bytes);

// The signature file: the manifest's exact bytes and the signature over them.
QByteArray encodeSignatureFile(const QByteArray& manifest, const QByteArray& signature);
bool decodeSignatureFile(const QByteArray& file, QByteArray& manifest, QByteArray& signature);

// Where the signature of `path` is kept, and the folder whose files it seals.
QString signatureFile(const QString& path, CodeKind kind);
QString sealedRoot(const QString& path, CodeKind kind);

// What sealing one piece of code may cost. The service seals the bundle a client names, so a local
// user chooses what we would hash: its size, its number of files and the time spent are bounded.
struct SealLimits {
    qint64 maxTotalBytes = 512LL * 1024 * 1024;
    qint64 maxFiles = 20000;
    std::chrono::milliseconds timeBudget{5000};
};

// Why sealing failed.
enum class SealFailure {
    Unreadable, // a file cannot be read or is of a kind that cannot be sealed
    OverLimit,  // the code is larger than the limits, or took longer than their time budget
};

// The seal of every file under the sealed root (all of Contents but the signature folder for a
// bundle; the one file for an executable), read through the code's open folder. nullopt with the
// reason when a file cannot be read, is of a kind that cannot be sealed, or the limits (the walk's
// depth among them) are exceeded. `sealedExecutable` gets the identity of the file sealed as the
// code's program, when it held still while it was read.
std::optional<QMap<QString, QString>> sealFiles(const PinnedCode& code, QString* error, const SealLimits& limits = {},
                                                SealFailure* failure = nullptr,
                                                std::optional<FileIdentity>* sealedExecutable = nullptr);
// The same for the code at `path`, opened first (the signer's side).
std::optional<QMap<QString, QString>> sealFiles(const QString& path, CodeKind kind, QString* error,
                                                const SealLimits& limits = {}, SealFailure* failure = nullptr);

// SHA-256 of the open regular file `fd`, hex; nullopt when it cannot be read or reading it would
// pass `deadline`. Digests are remembered by the file's device, inode, size and change times, so a
// file seen before is not read again. `unchanged` says whether the file held still while read.
std::optional<QString>
sha256File(int fd, std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
           bool* unchanged = nullptr);

} // namespace platform::identity::format
