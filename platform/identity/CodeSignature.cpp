/*
 * Checks code against a signature of its own and holds the parts a signer and a verifier share.
 * The `format` functions turn a manifest and a signature file to and from JSON, and `sealFiles`
 * turns the code on disk into a map from relative name to seal. `checkStaticCode` ties them
 * together: it reads the signature through the pinned folder, ties its certificate to a
 * `TrustAnchor`, verifies the signed manifest bytes, compares identifier and team, and seals the
 * files last to compare them with the manifest. Digests are kept in one cache for the whole
 * process, keyed by what `fstat` reports, so a later check can skip reading files that have not
 * changed. Names and teams taken from a signature prove nothing until the steps after them have
 * passed.
 */
#include "platform/identity/CodeSignature.h"
#include "platform/identity/OpenSslHandles.h"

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
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::identity {

// ---- OpenSSL helpers ----
namespace {

using X509Ptr = std::unique_ptr<X509, X509Free>;

// Collects certificates until one cannot be read, so the end of the text and a damaged block both
// end the list and keep what came before. Callers judge by the count: `fromPem` needs at least
// one, `checkStaticCode` exactly one.
std::vector<X509Ptr> readCertificates(const QByteArray& pem) {
    std::vector<X509Ptr> out;
    // The BIO reads straight from the bytes of `pem` without copying them, so `pem` must outlive
    // it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    if (!bio)
        return out;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        out.emplace_back(cert);
    return out;
}

} // namespace

// Held as `shared_ptr<const Data>`, so copies of an anchor share one set of certificates, which
// does not change once `fromPem` has stored it.
struct TrustAnchor::Data {
    std::vector<X509Ptr> certificates;
};

// ---- format ----
namespace format {

// The team is the organizational unit of the certificate's subject, and there must be exactly one.
// With OU=A alone the result is "A"; with OU=A and OU=B, or with none, it is empty, so no choice
// between two teams is ever made.
QString teamIdentifier(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second search starts after the entry already found, so a hit there means a second unit.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    // Built by length before the buffer is released; OpenSSL allocated the buffer, so
    // `OPENSSL_free` must release it.
    const QString ou = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return ou;
}

// The bytes returned are what gets signed, so they must be stored as they are and not produced
// again from the parsed manifest at checking time.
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

// All or nothing: one missing field or wrong type rejects the whole manifest. The fields are only
// parsed here; whether they are genuine is settled by the signature check in `checkStaticCode`.
std::optional<Manifest> decodeManifest(const QByteArray& bytes) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    // A missing or non-numeric format reads as 0 and is compared like any other number.
    if (root.value(QStringLiteral("format")).toInt() != kVersion)
        return std::nullopt;
    const QJsonValue identifier = root.value(QStringLiteral("identifier"));
    const QJsonValue team = root.value(QStringLiteral("teamIdentifier"));
    const QJsonValue files = root.value(QStringLiteral("files"));
    const QJsonValue certificate = root.value(QStringLiteral("certificate"));
    // The types are tested first because `toString()` on a value of another type gives an empty
    // string without complaint.
    if (!identifier.isString() || !team.isString() || !files.isObject() || !certificate.isString())
        return std::nullopt;
    Manifest manifest;
    manifest.identifier = identifier.toString();
    manifest.teamIdentifier = team.toString();
    manifest.certificatePem = certificate.toString().toLatin1();
    const QJsonObject fileObject = files.toObject();
    for (auto it = fileObject.constBegin(); it != fileObject.constEnd(); ++it) {
        // Dropping a bad entry instead would leave a manifest that differs from the one that was
        // signed.
        if (!it.value().isString())
            return std::nullopt;
        manifest.files.insert(it.key(), it.value().toString());
    }
    return manifest;
}

// The manifest travels as base64 because the signature covers its exact bytes: nested as plain
// JSON, it could come back with other spacing and no longer verify.
QByteArray encodeSignatureFile(const QByteArray& manifest, const QByteArray& signature) {
    QJsonObject root;
    root.insert(QStringLiteral("manifest"), QString::fromLatin1(manifest.toBase64()));
    root.insert(QStringLiteral("signature"), QString::fromLatin1(signature.toBase64()));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Writes `manifest` and `signature` only once both have decoded, so on false the caller's values
// are as they were.
bool decodeSignatureFile(const QByteArray& file, QByteArray& manifest, QByteArray& signature) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonValue m = document.object().value(QStringLiteral("manifest"));
    const QJsonValue s = document.object().value(QStringLiteral("signature"));
    if (!m.isString() || !s.isString())
        return false;
    // Without the abort option Qt skips characters that are not base64, and a damaged text would
    // still decode to something.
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

// The bundle's file lies in its signature folder, which `sealBundle` leaves out: a signature
// cannot contain its own digest.
QString signatureFile(const QString& path, CodeKind kind) {
    return kind == CodeKind::Bundle ? bundleSignatureDir(path) + QStringLiteral("/CodeResources")
                                    : detachedSignaturePath(path);
}

// For an executable this is the folder around it: /opt/a/tool gives /opt/a. `sealExecutable` then
// seals just that one file, not its neighbours.
QString sealedRoot(const QString& path, CodeKind kind) {
    return kind == CodeKind::Bundle ? path + QStringLiteral("/Contents") : QFileInfo(path).path();
}

namespace {

// A file as the kernel describes it: when none of these change, neither did its bytes.
struct FileKey {
    // Inode numbers are unique only within one device, so both are needed to name a file.
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t modified;
    std::int64_t changed; // the inode's change time, which no user can set back
    // Serves twice: it orders the keys of the cache's map, and the equality that comes with it
    // compares a file before and after reading in `sha256File`.
    auto operator<=>(const FileKey&) const = default;
};

// Folds seconds and nanoseconds into one number, so 5 s and 20 ns become 5000000020. The full
// resolution matters, since two writes can fall within the same second.
FileKey keyOf(const struct stat& info) {
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileKey{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

// Digests of files already read, so checking the same application again costs a walk of its
// folder and a signature verification, not a read of every byte.
class DigestCache {
public:
    // Built on first use, which the language makes thread-safe, and then shared by all checks in
    // the process; the mutex guards the map from there on.
    static DigestCache& shared() {
        static DigestCache cache;
        return cache;
    }
    // Returns a copy, which stays valid after the lock is released even if another thread's
    // `insert` clears the map.
    std::optional<QString> find(const FileKey& key) {
        std::lock_guard lock(mutex_);
        const auto it = digests_.find(key);
        return it == digests_.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    void insert(const FileKey& key, const QString& digest) {
        std::lock_guard lock(mutex_);
        // The whole map goes at once: with 8192 digests held, the next insert leaves just the new
        // one. This also gets rid of keys of files that have since changed, which no lookup would
        // match again.
        if (digests_.size() >= kMaxEntries)
            digests_.clear(); // a bound on memory; the next checks read again
        // Two threads can miss on the same file and both hash it; the second `emplace` finds the
        // key present and changes nothing.
        digests_.emplace(key, digest);
    }

private:
    static constexpr std::size_t kMaxEntries = 8192;
    std::mutex mutex_;
    std::map<FileKey, QString> digests_;
};

// Reads a regular file opened beneath the code's folder, up to `maxBytes`; nullopt when it is not
// a regular file (no link followed, no waiting on a pipe or a device put in its place) or larger.
std::optional<QByteArray> readBeneath(const PinnedCode& code, const QString& relative, qint64 maxBytes) {
    // With O_NONBLOCK, opening a pipe that has no writer returns at once; the type is tested on
    // the open descriptor below.
    const int fd = code.openBeneath(relative, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<QByteArray> contents;
    // The size is tested before the buffer is allocated, so a huge file cannot claim memory first.
    // An empty file passes and gives an empty array, which is not the same as nullopt.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= maxBytes) {
        QByteArray bytes(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
        qsizetype done = 0;
        // One `read` may return less than asked for, so it repeats until the size seen by `fstat`
        // is reached. Bytes appended in the meantime are not read.
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, static_cast<std::size_t>(bytes.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
        // A file that shrank reaches its end early, and a partial content is not handed out.
        if (done == bytes.size())
            contents = std::move(bytes);
    }
    ::close(fd);
    return contents;
}

} // namespace

// Looks the open file up in the cache by its `fstat` key and otherwise hashes it in pieces of 64
// KiB. A digest is returned even if the file changed while it was read; `unchanged` is then false,
// and the caller must look at it when that matters. If the file is not a regular one, `unchanged`
// is left untouched.
std::optional<QString> sha256File(int fd, std::chrono::steady_clock::time_point deadline, bool* unchanged) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const FileKey key = keyOf(info);
    // A hit reads no bytes, so the deadline plays no part in it.
    if (std::optional<QString> known = DigestCache::shared().find(key)) {
        if (unchanged)
            *unchanged = true;
        return known;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    off_t offset = 0;
    while (ok) {
        // `pread` with its own offset always starts at the beginning of the file, wherever the
        // descriptor's position stands, and leaves that position alone.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero is the end of the file and a success; a negative count is a read error.
            ok = n == 0;
            break;
        }
        offset += n;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
        // Tested after each piece, so the overrun is at most one read. A deadline that passes
        // during the last piece still fails the file.
        ok = std::chrono::steady_clock::now() < deadline;
    }
    struct stat after {};
    // A file that changed while it was read is not remembered: its digest may mix both states.
    const bool same = ::fstat(fd, &after) == 0 && keyOf(after) == key;
    if (unchanged)
        *unchanged = same;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // `ok` is also false when the context could not be allocated, so it must be tested before the
    // context is used.
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::nullopt;
    const QString hex =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
    if (same)
        DigestCache::shared().insert(key, hex);
    return hex;
}

namespace {

// Seals the files of one piece of code within its limits, and keeps why it stopped.
class CodeSealer {
public:
    using Seals = QMap<QString, QString>;

    CodeSealer(const PinnedCode& code, QString* error, const SealLimits& limits,
               std::optional<FileIdentity>* sealedExecutable)
        : code_(code), error_(error), limits_(limits), sealedExecutable_(sealedExecutable),
          deadline_(std::chrono::steady_clock::now() + limits.timeBudget) {}

    // Stays `Unreadable` unless `overLimit` has run, so it means something only after a seal
    // function returned nullopt.
    SealFailure failure() const { return why_; }

    // The code that is one file, beside others in its folder.
    std::optional<Seals> sealExecutable() {
        const QByteArray name = QFile::encodeName(code_.executable());
        struct stat info {};
        // The name must lie directly in the folder: a slash would let the lookup walk into other
        // folders. A link is described as itself, so `sealOne` seals it as a link and it never
        // counts as the sealed program.
        if (code_.executable().contains(QLatin1Char('/')) ||
            ::fstatat(code_.folder(), name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            cannotRead(code_.name());
            return std::nullopt;
        }
        // The sealed root is the code's folder here, so both names of the file are the same.
        if (!sealOne(code_.folder(), name.constData(), info, code_.executable(), code_.executable()))
            return std::nullopt;
        return seals_;
    }

    // Every file beneath the sealed root of a bundle but those of its signature folder.
    std::optional<Seals> sealBundle() {
        const int root = code_.openBeneath(code_.sealedRoot(), O_RDONLY | O_DIRECTORY);
        if (root < 0) {
            *error_ = QStringLiteral("%1 has no Contents folder").arg(code_.name());
            return std::nullopt;
        }
        // Seals are keyed beneath the sealed root, while the program is named beneath the code's
        // folder. With a root of "Contents", the file "MacOS/tool" is sealed under that name but
        // compared with the program's name as "Contents/MacOS/tool".
        const QString prefix = code_.sealedRoot() + QLatin1Char('/');
        // Compared with the whole relative name, so only the folder directly beneath the root is
        // left out; one of the same name further down is sealed like the rest.
        const QString signatureFolder = QStringLiteral("_CodeSignature");
        WalkLimits walkLimits;
        // The walk counts folders too, so it gets more room than the file limit: 1000 files allow
        // 2000 entries. `sealOne` still enforces the exact number of files.
        walkLimits.maxEntries = limits_.maxFiles * 2;
        bool sealed = true;
        const WalkEnd end = walkBeneath(
            root, walkLimits,
            [&](const WalkEntry& entry) {
                // Also tested for folders, so a tree with little to hash still keeps to the time
                // budget.
                if (!timeLeft())
                    return sealed = false;
                // Folders get no seal of their own; the files and links in them do.
                if (S_ISDIR(entry.info.st_mode))
                    return true;
                sealed = sealOne(entry.parent, entry.name, entry.info, entry.relative, prefix + entry.relative);
                return sealed;
            },
            [&](const WalkEntry& entry) { return entry.relative != signatureFolder; });
        ::close(root);
        // Comes before the look at `end`, because a visitor that stopped the walk has already
        // written the precise reason.
        if (!sealed) {
            if (error_->isEmpty())
                *error_ = QStringLiteral("cannot read %1").arg(code_.name());
            return std::nullopt;
        }
        switch (end) {
        case WalkEnd::Done:
            return seals_;
        // Too deep and too many go through `overLimit`, so `checkStaticCode` reports them as a
        // resource limit and not as modified files.
        case WalkEnd::TooDeep:
            overLimit(QStringLiteral("folders deeper than %1 levels").arg(walkLimits.maxDepth));
            return std::nullopt;
        case WalkEnd::TooMany:
            overLimit(QStringLiteral("more than %1 entries").arg(walkLimits.maxEntries));
            return std::nullopt;
        case WalkEnd::Stopped:
        case WalkEnd::Unreadable:
            break;
        }
        *error_ = QStringLiteral("cannot list %1").arg(code_.name());
        return std::nullopt;
    }

private:
    // Always returns false, so a caller can record the reason and fail in one statement.
    bool overLimit(const QString& text) {
        why_ = SealFailure::OverLimit;
        *error_ = text;
        return false;
    }

    // Not a plain query: once the time is up it also records the failure as over the limit.
    bool timeLeft() {
        return std::chrono::steady_clock::now() < deadline_ ||
               overLimit(QStringLiteral("not sealed within %1 ms").arg(limits_.timeBudget.count()));
    }

    // Leaves `why_` alone, so the failure remains `Unreadable`.
    bool cannotRead(const QString& what) {
        *error_ = QStringLiteral("cannot read %1").arg(what);
        return false;
    }

    // `relative` names the file beneath the sealed root, `fromFolder` beneath the code's folder.
    bool sealOne(int parent, const char* name, const struct stat& info, const QString& relative,
                 const QString& fromFolder) {
        // Tested before adding, so exactly `maxFiles` seals fit. Links count as well.
        if (seals_.size() >= limits_.maxFiles)
            return overLimit(QStringLiteral("more than %1 files").arg(limits_.maxFiles));
        if (S_ISLNK(info.st_mode))
            return sealLink(parent, name, relative);
        // Pipes, sockets and devices have no fixed content to digest. One of them fails the whole
        // seal; skipping it would hide that it was added.
        if (!S_ISREG(info.st_mode)) {
            *error_ = QStringLiteral("%1 cannot be sealed").arg(relative);
            return false;
        }
        return sealRegularFile(parent, name, info, relative, fromFolder);
    }

    // A link is sealed by where it points, never followed.
    bool sealLink(int parent, const char* name, const QString& relative) {
        QByteArray target(4096, Qt::Uninitialized);
        const ssize_t length = ::readlinkat(parent, name, target.data(), static_cast<std::size_t>(target.size()));
        // `readlinkat` cuts a long target without saying so, so a full buffer may hold only part
        // of it and is refused.
        if (length < 0 || length >= target.size())
            return cannotRead(relative);
        target.truncate(length);
        // A link to ../lib/a gives "symlink:../lib/a". The prefix differs from that of a regular
        // file, so replacing a file by a link always changes its seal.
        seals_.insert(relative, QStringLiteral("symlink:") + QFile::decodeName(target));
        return true;
    }

    bool sealRegularFile(int parent, const char* name, const struct stat& info, const QString& relative,
                         const QString& fromFolder) {
        // Sizes are counted before a byte is read, so a huge (even sparse) file costs nothing.
        totalBytes_ += info.st_size;
        // The sum runs over all files: with a limit of 100 bytes, files of 60 and 50 bytes stop at
        // the second, before it is opened.
        if (totalBytes_ > limits_.maxTotalBytes)
            return overLimit(QStringLiteral("more than %1 bytes").arg(limits_.maxTotalBytes));
        // The name may have been replaced since it was examined, so a link is refused here and a
        // pipe cannot block the open.
        const int fd = ::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return cannotRead(relative);
        struct stat opened {};
        bool unchanged = false;
        // Makes sure the file opened is the one examined, whose type and size were counted. If
        // not, nothing is hashed and the file is reported as unreadable.
        const bool same = ::fstat(fd, &opened) == 0 && FileIdentity::of(opened) == FileIdentity::of(info);
        const std::optional<QString> digest = same ? sha256File(fd, deadline_, &unchanged) : std::nullopt;
        ::close(fd);
        if (!digest) // a file read past the time budget is the budget's doing, not the file's
            return timeLeft() && cannotRead(relative);
        // The program is known by the very file whose bytes were read, and only when they held still
        // and the file may run: a sealed document (the bundle's Info.plist, a resource) is no program.
        if (sealedExecutable_ && fromFolder == code_.executable() && unchanged && S_ISREG(opened.st_mode) &&
            (opened.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
            *sealedExecutable_ = FileIdentity::of(opened);
        seals_.insert(relative, QStringLiteral("sha256:") + *digest);
        return true;
    }

    // This and `limits_` are references, so the caller's objects must outlive the sealer.
    const PinnedCode& code_;
    // Must not be null: the reasons for failure are written through it without a test.
    QString* const error_;
    const SealLimits& limits_;
    // May be null when the caller does not ask for the program.
    std::optional<FileIdentity>* const sealedExecutable_;
    // Set once in the constructor, so the time budget covers the whole piece of code and not one
    // file.
    const std::chrono::steady_clock::time_point deadline_;
    Seals seals_;
    qint64 totalBytes_ = 0;
    SealFailure why_ = SealFailure::Unreadable;
};

} // namespace

// `failure` is written only when the result is nullopt, and `sealedExecutable` only when the named
// program was sealed as an unchanged, executable regular file. Callers should give both a starting
// value.
std::optional<QMap<QString, QString>> sealFiles(const PinnedCode& code, QString* error, const SealLimits& limits,
                                                SealFailure* failure, std::optional<FileIdentity>* sealedExecutable) {
    CodeSealer sealer(code, error, limits, sealedExecutable);
    const std::optional<QMap<QString, QString>> result =
        code.kind() == CodeKind::Executable ? sealer.sealExecutable() : sealer.sealBundle();
    if (!result && failure)
        *failure = sealer.failure();
    return result;
}

// Pins the path first and then seals through the open folder. When pinning fails, `failure` is not
// written and keeps the caller's value.
std::optional<QMap<QString, QString>> sealFiles(const QString& path, CodeKind kind, QString* error,
                                                const SealLimits& limits, SealFailure* failure) {
    const std::optional<PinnedCode> code = PinnedCode::open(path, kind, error);
    if (!code)
        return std::nullopt;
    return sealFiles(*code, error, limits, failure);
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
    // An anchor without certificates is refused here, so an anchor returned by this function is
    // never null.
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
    // Reads no more than this many bytes; certificates beyond them are not part of the anchor.
    return fromPem(file.read(format::kMaxSignatureFileSize), error);
}

std::optional<TrustAnchor> TrustAnchor::installed(QString* error) {
    return fromFile(installedTrustAnchorPath(), error);
}

// True for a default-constructed anchor, which `checkStaticCode` refuses before it looks at the
// code.
bool TrustAnchor::isNull() const {
    return !data_ || data_->certificates.empty();
}

// ---- verification ----

SignatureCheck checkStaticCode(const QString& path, CodeKind kind, const Requirement& requirement,
                               const TrustAnchor& anchor) {
    // `InProcessVerifier::checkCode` calls the overload below, so code given by path goes through
    // the same steps as pinned code.
    return InProcessVerifier(anchor).check(path, kind, requirement);
}

// The first failing step decides the status, so the order of the steps is part of the result.
// `identifier` and `teamIdentifier` are filled in before anything is verified: on failure they are
// merely what the signature claims, and only `Valid` makes them facts.
SignatureCheck checkStaticCode(const PinnedCode& code, const Requirement& requirement, const TrustAnchor& anchor) {
    SignatureCheck check;
    const auto failWith = [&check](SignatureStatus status, const QString& detail) {
        check.status = status;
        check.detail = detail;
        return check;
    };
    if (anchor.isNull())
        return failWith(SignatureStatus::NoTrustAnchor, QStringLiteral("no trust anchor"));

    struct stat signatureInfo {};
    // O_PATH needs no read permission on the file itself, so this asks only whether a signature
    // exists. One that exists but cannot be read is then reported as malformed, not as unsigned
    // code.
    const int signatureFd = code.openBeneath(code.signatureFile(), O_PATH);
    const bool signatureFound = signatureFd >= 0 && ::fstat(signatureFd, &signatureInfo) == 0;
    if (signatureFd >= 0)
        ::close(signatureFd);
    if (!signatureFound)
        return failWith(SignatureStatus::NotSigned, QStringLiteral("code object is not signed at all"));
    const std::optional<QByteArray> signatureBytes =
        format::readBeneath(code, code.signatureFile(), format::kMaxSignatureFileSize);
    if (!signatureBytes)
        return failWith(SignatureStatus::MalformedSignature,
                        QStringLiteral("the signature is not a regular file of a sensible size"));
    QByteArray manifestBytes;
    QByteArray signature;
    if (!format::decodeSignatureFile(*signatureBytes, manifestBytes, signature))
        return failWith(SignatureStatus::MalformedSignature, QStringLiteral("the signature cannot be read"));
    // Parsed before it is verified, because the certificate needed for verifying is inside it.
    const std::optional<format::Manifest> manifest = format::decodeManifest(manifestBytes);
    if (!manifest)
        return failWith(SignatureStatus::MalformedSignature, QStringLiteral("the manifest cannot be read"));
    check.identifier = manifest->identifier;

    std::vector<X509Ptr> certificates = readCertificates(manifest->certificatePem);
    // With several certificates it would be unclear which one signed, so exactly one is accepted.
    if (certificates.size() != 1)
        return failWith(SignatureStatus::MalformedSignature, QStringLiteral("the signing certificate cannot be read"));
    X509* leaf = certificates.front().get();
    // Taken from the certificate, whose issuer vouches for it, and not from the manifest, which
    // the signer writes.
    check.teamIdentifier = format::teamIdentifier(leaf);

    // Clause 1: the certificate chains to our anchor and is meant for signing code.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
    if (!store || !context)
        return failWith(SignatureStatus::NotAnchored, QStringLiteral("out of memory"));
    // The store takes its own reference to each certificate, so the anchor keeps its own when the
    // store is freed.
    for (const X509Ptr& certificate : anchor.data()->certificates)
        X509_STORE_add_cert(store.get(), certificate.get());
    // No further certificates are passed in, so any intermediate must itself be in the anchor.
    // OpenSSL also checks the validity dates against the current time here.
    if (X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr) != 1 || X509_verify_cert(context.get()) != 1)
        return failWith(
            SignatureStatus::NotAnchored,
            QStringLiteral("the signing certificate does not chain to the trust anchor (%1)")
                .arg(QString::fromLatin1(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())))));
    // Both tests are needed: for a certificate without the extension OpenSSL returns all usage
    // bits set, and the second test alone would pass.
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        return failWith(SignatureStatus::NotAnchored, QStringLiteral("the certificate is not for code signing"));

    // The manifest is what the certificate's key signed.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> verify(EVP_MD_CTX_new());
    // Borrowed from `leaf`, so it is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    // Verifies the bytes as they were decoded, not a manifest encoded again. Only a result of 1 is
    // a match; 0 and negative values both fail.
    if (!verify || !key || EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         static_cast<std::size_t>(signature.size()),
                         reinterpret_cast<const unsigned char*>(manifestBytes.constData()),
                         static_cast<std::size_t>(manifestBytes.size())) != 1)
        return failWith(SignatureStatus::SignatureInvalid, QStringLiteral("the signature does not verify"));
    // The manifest's own team is signed but chosen by the signer, so it must agree with the
    // certificate's.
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
    std::optional<FileIdentity> sealedExecutable;
    // Uses the default limits. The files are read only now, when the manifest to compare them with
    // is known to be genuine.
    const std::optional<QMap<QString, QString>> seals =
        format::sealFiles(code, &sealError, {}, &sealFailure, &sealedExecutable);
    if (!seals)
        return failWith(sealFailure == format::SealFailure::OverLimit ? SignatureStatus::ResourceLimit
                                                                      : SignatureStatus::ResourcesModified,
                        sealError);
    // Comparing the whole maps catches changed, added and missing files alike; the loops below
    // only find a name for the message.
    if (*seals != manifest->files) {
        QString which;
        // Finds a changed or added file. For an unknown name `value()` gives an empty string,
        // which never equals a seal, since those start with "sha256:" or "symlink:".
        for (auto it = seals->cbegin(); it != seals->cend() && which.isEmpty(); ++it)
            if (manifest->files.value(it.key()) != it.value())
                which = it.key();
        // Finds a file the manifest lists but the disk lacks, which the first loop cannot see.
        for (auto it = manifest->files.cbegin(); it != manifest->files.cend() && which.isEmpty(); ++it)
            if (!seals->contains(it.key()))
                which = it.key();
        return failWith(SignatureStatus::ResourcesModified,
                        QStringLiteral("a sealed file was modified: %1").arg(which));
    }
    // A program named by the caller is vouched for only as one of the sealed files, read as such:
    // anything else (the bundle itself, a file in the signature's folder, a path outside) is not
    // covered by the signature, whatever the caller then compares.
    if (!code.executable().isEmpty() && !sealedExecutable)
        return failWith(SignatureStatus::ResourcesModified,
                        QStringLiteral("the program named is not one of the sealed programs"));
    check.status = SignatureStatus::Valid;
    // Stays empty when the caller named no program. Otherwise it identifies the very file whose
    // bytes were hashed.
    check.sealedExecutable = sealedExecutable;
    return check;
}

} // namespace platform::identity
