/*
 * Signs a bundle or a single executable and writes the result as one signature file. The PEM key
 * and certificate are parsed and matched, format::sealFiles hashes the code, and the seals go into
 * a manifest with the certificate and its team. The encoded manifest is what gets signed, so every
 * field must be set before encodeManifest runs, and the same bytes are both signed and stored.
 * Each step returns early on failure, and the signature file is touched only at the very end.
 */
#include "platform/identity/CodeSigner.h"
#include "platform/identity/OpenSslHandles.h"

#include "platform/identity/CodeSignatureFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace platform::identity {
namespace {

// Returns false so that a caller can record the reason and leave in one statement; a null `error`
// just drops the text.
bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

} // namespace

bool signCode(const QString& path, CodeKind kind, const QString& identifier, const QString& keyFile,
              const QString& certificateFile, QString* error) {
    QFile keyIn(keyFile);
    QFile certIn(certificateFile);
    if (!keyIn.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot read the key %1").arg(keyFile));
    if (!certIn.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot read the certificate %1").arg(certificateFile));
    const QByteArray keyPem = keyIn.readAll();
    const QByteArray certPem = certIn.readAll();

    // The memory BIO reads keyPem in place instead of copying it, so the array must outlive the
    // BIO. Declaring it earlier ensures that, as locals are destroyed in reverse order.
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size())));
    std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_mem_buf(certPem.constData(), static_cast<int>(certPem.size())));
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!key || !cert)
        return fail(error, QStringLiteral("cannot parse the key or the certificate"));
    // Compares the public halves of the two. Without this a mismatched pair would still sign, but
    // the signature would not verify against the certificate in the manifest.
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return fail(error, QStringLiteral("the key does not belong to the certificate"));

    // QSaveFile does not create missing folders, so the bundle's signature folder has to exist
    // before the write at the end.
    if (kind == CodeKind::Bundle && !QDir().mkpath(bundleSignatureDir(path)))
        return fail(error, QStringLiteral("cannot create %1").arg(bundleSignatureDir(path)));
    QString sealError;
    const std::optional<QMap<QString, QString>> seals = format::sealFiles(path, kind, &sealError);
    if (!seals)
        return fail(error, sealError);

    // Only the certificate itself travels in the manifest, never anything beside it in the file.
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert.get());
    // `data` will point into the buffer that `out` owns; the QByteArray built from it below makes
    // its own copy.
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);

    format::Manifest manifest;
    manifest.identifier = identifier;
    manifest.teamIdentifier = format::teamIdentifier(cert.get());
    manifest.files = *seals;
    manifest.certificatePem = QByteArray(data, static_cast<int>(length));
    const QByteArray manifestBytes = format::encodeManifest(manifest);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    std::size_t signatureLength = 0;
    // With a null output buffer EVP_DigestSign only reports the largest size the signature may
    // need; the second call signs.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &signatureLength,
                       reinterpret_cast<const unsigned char*>(manifestBytes.constData()),
                       static_cast<std::size_t>(manifestBytes.size())) != 1)
        return fail(error, QStringLiteral("cannot sign"));
    QByteArray signature(static_cast<qsizetype>(signatureLength), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &signatureLength,
                       reinterpret_cast<const unsigned char*>(manifestBytes.constData()),
                       static_cast<std::size_t>(manifestBytes.size())) != 1)
        return fail(error, QStringLiteral("cannot sign"));
    // The final length can be below the reported maximum: an ECDSA P-256 signature may need 72
    // bytes but take 70, and the spare bytes must not be stored.
    signature.resize(static_cast<qsizetype>(signatureLength));

    // QSaveFile writes to a temporary file and renames it on commit, so an earlier signature stays
    // whole if any step here fails.
    QSaveFile file(format::signatureFile(path, kind));
    if (!file.open(QIODevice::WriteOnly) || file.write(format::encodeSignatureFile(manifestBytes, signature)) < 0 ||
        !file.commit())
        return fail(error, QStringLiteral("cannot write %1").arg(file.fileName()));
    return true;
}

} // namespace platform::identity
