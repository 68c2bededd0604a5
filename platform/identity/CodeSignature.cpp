#include "platform/identity/CodeSignature.h"
#include "platform/identity/OpenSslHandles.h"

#include "platform/fs/AtomicFile.h"
#include "platform/identity/CodeSignatureFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::identity {

// ---- OpenSSL helpers ----
namespace {

using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> readCertificates(const QByteArray& pem) {
    std::vector<X509Ptr> out;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!bio)
        return out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(cert);
    return out;
}

// The organisational unit of the certificate's subject; empty when it has none or several.
QString subjectOrganisationalUnit(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    const QString ou = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return ou;
}

} // namespace

struct TrustAnchor::Data {
    std::vector<X509Ptr> certificates;
};

// ---- format ----
namespace format {

QByteArray encodeManifest(const Manifest& manifest) {
    QJsonObject files;
    for (auto it = manifest.files.cbegin(); it != manifest.files.cend(); ++it)
        files.insert(it.key(), it.value());
    QJsonObject root;
    root.insert(QStringLiteral("format"), kVersion);
    root.insert(QStringLiteral("identifier"), manifest.identifier);
    root.insert(QStringLiteral("teamIdentifier"), manifest.teamIdentifier);
    root.insert(QStringLiteral("files"), files);
    root.insert(QStringLiteral("certificate"), QString::fromLatin1(manifest.certificatePem));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<Manifest> decodeManifest(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    if (root.value(QStringLiteral("format")).toInt() != kVersion)
        return std::nullopt;
    const QJsonValue identifier = root.value(QStringLiteral("identifier"));
    const QJsonValue team = root.value(QStringLiteral("teamIdentifier"));
    const QJsonValue files = root.value(QStringLiteral("files"));
    const QJsonValue certificate = root.value(QStringLiteral("certificate"));
    if (!identifier.isString() || !team.isString() || !files.isObject() || !certificate.isString())
        return std::nullopt;
    Manifest manifest;
    manifest.identifier = identifier.toString();
    manifest.teamIdentifier = team.toString();
    manifest.certificatePem = certificate.toString().toLatin1();
    const QJsonObject fileObject = files.toObject();
    for (auto it = fileObject.constBegin(); it != fileObject.constEnd(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        manifest.files.insert(it.key(), it.value().toString());
    }
    return manifest;
}

QByteArray encodeSignatureFile(const QByteArray& manifest, const QByteArray& signature) {
    QJsonObject root;
    root.insert(QStringLiteral("manifest"), QString::fromLatin1(manifest.toBase64()));
    root.insert(QStringLiteral("signature"), QString::fromLatin1(signature.toBase64()));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool decodeSignatureFile(const QByteArray& file, QByteArray& manifest, QByteArray& signature) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonValue m = document.object().value(QStringLiteral("manifest"));
    const QJsonValue s = document.object().value(QStringLiteral("signature"));
    if (!m.isString() || !s.isString())
        return false;
    auto decodedManifest =
        QByteArray::fromBase64Encoding(m.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    auto decodedSignature =
        QByteArray::fromBase64Encoding(s.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decodedManifest || !decodedSignature)
        return false;
    manifest = *decodedManifest;
    signature = *decodedSignature;
    return true;
}

QString signatureFile(const QString& path, CodeKind kind) {
    return kind == CodeKind::Bundle ? bundleSignatureDir(path) + QStringLiteral("/CodeResources")
                                    : detachedSignaturePath(path);
}

QString sealedRoot(const QString& path, CodeKind kind) {
    return kind == CodeKind::Bundle ? path + QStringLiteral("/Contents") : QFileInfo(path).path();
}

namespace {

// A file as the kernel describes it: when none of these change, neither did its bytes.
struct FileKey {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified;
    std::int64_t changed; // the inode's change time, which no user can set back
    auto operator<=>(const FileKey&) const = default;
};

FileKey keyOf(const struct stat& info) {
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileKey{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

// Digests of files already read, so checking the same application again costs a walk of its
// folder and a signature verification, not a read of every byte.
class DigestCache {
public:
    static DigestCache& shared() {
        static DigestCache cache;
        return cache;
    }
    std::optional<QString> find(const FileKey& key) {
        std::lock_guard lock(mutex_);
        const auto it = digests_.find(key);
        return it == digests_.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    void insert(const FileKey& key, const QString& digest) {
        std::lock_guard lock(mutex_);
        if (digests_.size() >= kMaxEntries)
            digests_.clear(); // a bound on memory; the next checks read again
        digests_.emplace(key, digest);
    }

private:
    static constexpr std::size_t kMaxEntries = 8192;
    std::mutex mutex_;
    std::map<FileKey, QString> digests_;
};

// Opens a regular file without following a link, and without waiting when a pipe or a device was
// put in its place.
int openRegular(const QString& path, struct stat& info) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::optional<QString> sha256File(const QString& path, std::chrono::steady_clock::time_point deadline) {
    struct stat info {};
    const int fd = openRegular(path, info);
    if (fd < 0)
        return std::nullopt;
    const FileKey key = keyOf(info);
    if (std::optional<QString> known = DigestCache::shared().find(key)) {
        ::close(fd);
        return known;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
        ok = std::chrono::steady_clock::now() < deadline;
    }
    struct stat after {};
    // A file that changed while it was read is not remembered: its digest may mix both states.
    const bool unchanged = ::fstat(fd, &after) == 0 && keyOf(after) == key;
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::nullopt;
    const QString hex =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
    if (unchanged)
        DigestCache::shared().insert(key, hex);
    return hex;
}

std::optional<QMap<QString, QString>> sealFiles(const QString& path, CodeKind kind, QString* error,
                                                const SealLimits& limits, SealFailure* failure) {
    namespace fs = std::filesystem;
    const auto deadline = std::chrono::steady_clock::now() + limits.timeBudget;
    QMap<QString, QString> seals;
    qint64 totalBytes = 0;
    SealFailure why = SealFailure::Unreadable;
    const auto overLimit = [&](const QString& text) {
        why = SealFailure::OverLimit;
        *error = text;
        return false;
    };
    const auto sealOne = [&](const fs::path& file, const QString& relative) -> bool {
        if (seals.size() >= limits.maxFiles)
            return overLimit(QStringLiteral("more than %1 files").arg(limits.maxFiles));
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0)
            return false;
        if (S_ISLNK(info.st_mode)) {
            std::error_code ec;
            seals.insert(relative, QStringLiteral("symlink:") + QFile::decodeName(fs::read_symlink(file, ec).c_str()));
            return !ec;
        }
        if (!S_ISREG(info.st_mode)) {
            *error = QStringLiteral("%1 cannot be sealed").arg(relative);
            return false;
        }
        // Sizes are counted before a byte is read, so a huge (even sparse) file costs nothing.
        totalBytes += info.st_size;
        if (totalBytes > limits.maxTotalBytes)
            return overLimit(QStringLiteral("more than %1 bytes").arg(limits.maxTotalBytes));
        const std::optional<QString> digest = sha256File(QFile::decodeName(file.c_str()), deadline);
        if (!digest) {
            if (std::chrono::steady_clock::now() >= deadline)
                return overLimit(QStringLiteral("not sealed within %1 ms").arg(limits.timeBudget.count()));
            *error = QStringLiteral("cannot read %1").arg(relative);
            return false;
        }
        seals.insert(relative, QStringLiteral("sha256:") + *digest);
        return true;
    };
    const auto result = [&]() -> std::optional<QMap<QString, QString>> {
        if (kind == CodeKind::Executable) {
            if (!sealOne(fs::path(QFile::encodeName(path).toStdString()), QFileInfo(path).fileName()))
                return std::nullopt;
            return seals;
        }
        const fs::path root(QFile::encodeName(sealedRoot(path, kind)).toStdString());
        const fs::path signatureDir(QFile::encodeName(bundleSignatureDir(path)).toStdString());
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(root, ec))) {
            *error = QStringLiteral("%1 has no Contents folder").arg(path);
            return std::nullopt;
        }
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            if (entry == signatureDir) {
                it.disable_recursion_pending();
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                overLimit(QStringLiteral("not sealed within %1 ms").arg(limits.timeBudget.count()));
                return std::nullopt;
            }
            std::error_code statusError;
            const fs::file_status status = it->symlink_status(statusError);
            if (fs::is_directory(status))
                continue;
            const QString relative = QFile::decodeName(entry.lexically_relative(root).c_str());
            if (!sealOne(entry, relative)) {
                if (error->isEmpty())
                    *error = QStringLiteral("cannot read %1").arg(relative);
                return std::nullopt;
            }
        }
        if (ec) {
            *error = QStringLiteral("cannot list %1").arg(QFile::decodeName(root.c_str()));
            return std::nullopt;
        }
        return seals;
    }();
    if (!result && failure)
        *failure = why;
    return result;
}

} // namespace format

// ---- TrustAnchor ----

TrustAnchor::TrustAnchor() = default;
TrustAnchor::~TrustAnchor() = default;
TrustAnchor::TrustAnchor(const TrustAnchor&) = default;
TrustAnchor& TrustAnchor::operator=(const TrustAnchor&) = default;

std::optional<TrustAnchor> TrustAnchor::fromPem(const QByteArray& pem, QString* error) {
    auto data = std::make_shared<Data>();
    data->certificates = readCertificates(pem);
    if (data->certificates.empty()) {
        if (error)
            *error = QStringLiteral("no certificate in the trust anchor");
        return std::nullopt;
    }
    TrustAnchor anchor;
    anchor.data_ = std::move(data);
    return anchor;
}

std::optional<TrustAnchor> TrustAnchor::fromFile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read the trust anchor %1").arg(path);
        return std::nullopt;
    }
    return fromPem(file.read(format::kMaxSignatureFileSize), error);
}

std::optional<TrustAnchor> TrustAnchor::installed(QString* error) {
    return fromFile(installedTrustAnchorPath(), error);
}

bool TrustAnchor::isNull() const {
    return !data_ || data_->certificates.empty();
}

// ---- verification ----

SignatureCheck checkStaticCode(const QString& path, CodeKind kind, const Requirement& requirement,
                               const TrustAnchor& anchor) {
    SignatureCheck check;
    const auto failWith = [&check](SignatureStatus status, const QString& detail) {
        check.status = status;
        check.detail = detail;
        return check;
    };
    if (anchor.isNull())
        return failWith(SignatureStatus::NoTrustAnchor, QStringLiteral("no trust anchor"));

    const QString signaturePath = format::signatureFile(path, kind);
    if (!QFileInfo::exists(signaturePath))
        return failWith(SignatureStatus::NotSigned, QStringLiteral("code object is not signed at all"));
    const fs::ReadResult signatureBytes = fs::readRegularFile(signaturePath, format::kMaxSignatureFileSize);
    if (signatureBytes.status != fs::ReadResult::Status::Read)
        return failWith(SignatureStatus::MalformedSignature,
                        QStringLiteral("the signature is not a regular file of a sensible size"));
    QByteArray manifestBytes;
    QByteArray signature;
    if (!format::decodeSignatureFile(signatureBytes.contents, manifestBytes, signature))
        return failWith(SignatureStatus::MalformedSignature, QStringLiteral("the signature cannot be read"));
    const std::optional<format::Manifest> manifest = format::decodeManifest(manifestBytes);
    if (!manifest)
        return failWith(SignatureStatus::MalformedSignature, QStringLiteral("the manifest cannot be read"));
    check.identifier = manifest->identifier;

    std::vector<X509Ptr> certificates = readCertificates(manifest->certificatePem);
    if (certificates.size() != 1)
        return failWith(SignatureStatus::MalformedSignature, QStringLiteral("the signing certificate cannot be read"));
    X509* leaf = certificates.front().get();
    check.teamIdentifier = subjectOrganisationalUnit(leaf);

    // Clause 1: the certificate chains to our anchor and is meant for signing code.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
    if (!store || !context)
        return failWith(SignatureStatus::NotAnchored, QStringLiteral("out of memory"));
    for (const X509Ptr& certificate : anchor.data()->certificates)
        X509_STORE_add_cert(store.get(), certificate.get());
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr) != 1 || X509_verify_cert(context.get()) != 1)
        return failWith(
            SignatureStatus::NotAnchored,
            QStringLiteral("the signing certificate does not chain to the trust anchor (%1)")
                .arg(QString::fromLatin1(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())))));
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        return failWith(SignatureStatus::NotAnchored, QStringLiteral("the certificate is not for code signing"));

    // The manifest is what the certificate's key signed.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> verify(EVP_MD_CTX_new());
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (!verify || !key || EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         static_cast<std::size_t>(signature.size()),
                         reinterpret_cast<const unsigned char*>(manifestBytes.constData()),
                         static_cast<std::size_t>(manifestBytes.size())) != 1)
        return failWith(SignatureStatus::SignatureInvalid, QStringLiteral("the signature does not verify"));
    if (manifest->teamIdentifier != check.teamIdentifier)
        return failWith(SignatureStatus::MalformedSignature,
                        QStringLiteral("the manifest's team differs from the certificate's"));

    // Clauses 2 and 3: identifier and team.
    if (manifest->identifier != requirement.identifier)
        return failWith(
            SignatureStatus::RequirementFailed,
            QStringLiteral("identifier \"%1\" is not \"%2\"").arg(manifest->identifier, requirement.identifier));
    if (check.teamIdentifier != requirement.teamIdentifier)
        return failWith(
            SignatureStatus::RequirementFailed,
            QStringLiteral("team \"%1\" is not \"%2\"").arg(check.teamIdentifier, requirement.teamIdentifier));

    // Last, the costly part: every sealed file is there, unchanged, and nothing was added.
    QString sealError;
    format::SealFailure sealFailure = format::SealFailure::Unreadable;
    const std::optional<QMap<QString, QString>> seals = format::sealFiles(path, kind, &sealError, {}, &sealFailure);
    if (!seals)
        return failWith(sealFailure == format::SealFailure::OverLimit ? SignatureStatus::ResourceLimit
                                                                      : SignatureStatus::ResourcesModified,
                        sealError);
    if (*seals != manifest->files) {
        QString which;
        for (auto it = seals->cbegin(); it != seals->cend() && which.isEmpty(); ++it)
            if (manifest->files.value(it.key()) != it.value())
                which = it.key();
        for (auto it = manifest->files.cbegin(); it != manifest->files.cend() && which.isEmpty(); ++it)
            if (!seals->contains(it.key()))
                which = it.key();
        return failWith(SignatureStatus::ResourcesModified,
                        QStringLiteral("a sealed file was modified: %1").arg(which));
    }
    check.status = SignatureStatus::Valid;
    return check;
}

} // namespace platform::identity
