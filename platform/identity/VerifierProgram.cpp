#include "platform/identity/VerifierProgram.h"

#include "platform/process/ProgramAnswer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace platform::identity {
namespace {

// A few pieces of code are checked over and over (the application, a test client): more are not
// remembered, so a stream of different clients cannot grow the service.
constexpr std::size_t kMaxRemembered = 4;
// The walk goes through at most what the program seals (20,000 files and their folders) in 5 s; a
// walk that goes past that is not remembered (the program refuses such code anyway).
constexpr auto kFingerprintTimeBudget = std::chrono::seconds(5);
// The program's own time budget is 5 s for reading the code, plus its start.
constexpr auto kRunTimeout = std::chrono::seconds(15);
// Its answer is one line of a few hundred bytes.
constexpr qint64 kMaxAnswerBytes = 64 * 1024;

const QString kBundle = QStringLiteral("bundle");
const QString kExecutable = QStringLiteral("executable");

SignatureCheck checkFailed(const QString& detail) {
    SignatureCheck check;
    check.status = SignatureStatus::CheckFailed;
    check.detail = detail;
    return check;
}

// A verdict that another run could change: not remembered.
bool holdsWhileFilesDo(SignatureStatus status) {
    return status != SignatureStatus::ResourceLimit && status != SignatureStatus::CheckFailed;
}

void hashEntry(QCryptographicHash& hash, const QByteArray& name, const struct stat& info) {
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    const std::int64_t fields[] = {std::int64_t(info.st_mode), std::int64_t(info.st_dev), std::int64_t(info.st_ino),
                                   std::int64_t(info.st_size), ns(info.st_mtim),          ns(info.st_ctim)};
    hash.addData(name);
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(fields), sizeof fields));
}

} // namespace

VerifierProgram::VerifierProgram(QString program, QString anchorPath, std::shared_ptr<ProcessRunner> runner)
    : program_(std::move(program)), anchorPath_(std::move(anchorPath)), runner_(std::move(runner)) {}

bool VerifierProgram::sameCode(const Remembered& remembered, const FileIdentity& folder, const PinnedCode& code,
                               const Requirement& requirement) {
    return remembered.folder == folder && remembered.kind == code.kind() &&
           remembered.executable == code.executable() && remembered.requirement == requirement;
}

std::optional<SignatureCheck> VerifierProgram::knownVerdict(const PinnedCode& code,
                                                            const Requirement& requirement) const {
    const std::optional<FileIdentity> folder = code.folderIdentity();
    if (!folder)
        return std::nullopt;
    const auto sameValid = [&](const Remembered& r) {
        return r.verdict.ok() && sameCode(r, *folder, code, requirement);
    };
    {
        const std::lock_guard lock(mutex_);
        if (std::none_of(remembered_.begin(), remembered_.end(), sameValid))
            return std::nullopt;
    }
    const std::optional<QByteArray> now = fingerprint(code);
    if (!now)
        return std::nullopt;
    const std::lock_guard lock(mutex_);
    const auto known = std::find_if(remembered_.begin(), remembered_.end(),
                                    [&](const Remembered& r) { return sameValid(r) && r.fingerprint == *now; });
    return known == remembered_.end() ? std::nullopt : std::optional(known->verdict);
}

SignatureCheck VerifierProgram::checkCode(const PinnedCode& code, const Requirement& requirement) const {
    const std::optional<FileIdentity> folder = code.folderIdentity();
    if (!folder)
        return checkFailed(QStringLiteral("the code's folder cannot be read"));
    const auto same = [&](const Remembered& r) { return sameCode(r, *folder, code, requirement); };
    const std::optional<QByteArray> before = fingerprint(code);
    if (before) {
        const std::lock_guard lock(mutex_);
        const auto known = std::find_if(remembered_.begin(), remembered_.end(), same);
        if (known != remembered_.end() && known->fingerprint == *before)
            return known->verdict;
    }
    const SignatureCheck verdict =
        run(Request{anchorPath_, code.name(), code.kind(), requirement, code.executable()}, code);
    // Remembered only when nothing changed while the program read the files: what it read is then
    // what the fingerprint describes.
    if (before && holdsWhileFilesDo(verdict.status) && fingerprint(code) == before) {
        const std::lock_guard lock(mutex_);
        std::erase_if(remembered_, same);
        // Refusals make room first: a stream of other code must not push out the application's
        // verdict, which lets it in without waiting behind others' checks.
        if (remembered_.size() >= kMaxRemembered) {
            const auto refusal = std::find_if(remembered_.begin(), remembered_.end(),
                                              [](const Remembered& r) { return !r.verdict.ok(); });
            remembered_.erase(refusal != remembered_.end() ? refusal : remembered_.begin());
        }
        remembered_.push_back(Remembered{*folder, code.kind(), code.executable(), requirement, *before, verdict});
    }
    return verdict;
}

SignatureCheck VerifierProgram::run(const Request& request, const PinnedCode& code) const {
    if (!runner_)
        return checkFailed(QStringLiteral("the code check cannot be run"));
    ProcessRequest process;
    process.executable = program_;
    process.arguments = arguments(request);
    process.descriptors = {code.folder()};
    process.timeout = kRunTimeout;
    process.terminationGrace = std::chrono::seconds(1);
    process.maxOutputBytes = kMaxAnswerBytes;
    const ProgramAnswer answer = runForAnswer(*runner_, process);
    if (!answer.answer)
        return checkFailed(QStringLiteral("the code check %1").arg(answer.failure));
    const std::optional<SignatureCheck> verdict = verdictOf(*answer.answer);
    if (!verdict)
        return checkFailed(QStringLiteral("the code check gave no verdict"));
    // Its exit status says the same as its verdict, or neither counts.
    if (answer.exitStatus != exitStatus(*verdict))
        return checkFailed(QStringLiteral("the code check contradicts itself: exit status %1 with its verdict")
                               .arg(answer.exitStatus.value_or(-1)));
    return *verdict;
}

std::optional<QByteArray> VerifierProgram::fingerprint(const PinnedCode& code) const {
    const auto deadline = std::chrono::steady_clock::now() + kFingerprintTimeBudget;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    struct stat info {};
    if (::lstat(QFile::encodeName(anchorPath_).constData(), &info) != 0)
        return std::nullopt;
    hashEntry(hash, QByteArrayLiteral("anchor"), info);
    if (::fstat(code.folder(), &info) != 0)
        return std::nullopt;
    hashEntry(hash, QByteArrayLiteral("."), info);
    const auto add = [&](const QString& relative) {
        const int fd = code.openBeneath(relative, O_PATH);
        if (fd < 0)
            return false;
        const bool known = ::fstat(fd, &info) == 0;
        ::close(fd);
        if (known)
            hashEntry(hash, QFile::encodeName(relative), info);
        return known;
    };
    if (code.kind() == CodeKind::Executable)
        return add(code.executable()) && add(code.signatureFile()) ? std::optional(hash.result()) : std::nullopt;
    // Everything under Contents, the signature's folder with it, in the order the folders list it: the
    // same folders list the same way, and a folder whose entries changed has another change time.
    if (!add(code.sealedRoot()))
        return std::nullopt;
    const int root = code.openBeneath(code.sealedRoot(), O_RDONLY | O_DIRECTORY);
    if (root < 0)
        return std::nullopt;
    const WalkEnd end = walkBeneath(root, WalkLimits{}, [&](const WalkEntry& entry) {
        hashEntry(hash, QFile::encodeName(entry.relative), entry.info);
        return std::chrono::steady_clock::now() < deadline;
    });
    ::close(root);
    if (end != WalkEnd::Done)
        return std::nullopt;
    return hash.result();
}

QStringList VerifierProgram::arguments(const Request& request) {
    // The path last, after "--": whatever it holds, it is read as the path.
    return {QStringLiteral("--anchor"),     request.anchorPath,
            QStringLiteral("--identifier"), request.requirement.identifier,
            QStringLiteral("--team"),       request.requirement.teamIdentifier,
            QStringLiteral("--kind"),       request.kind == CodeKind::Executable ? kExecutable : kBundle,
            QStringLiteral("--program"),    request.executable,
            QStringLiteral("--"),           request.path};
}

std::optional<VerifierProgram::Request> VerifierProgram::parseArguments(const QStringList& arguments) {
    // Exactly the form arguments() makes, nothing looser.
    if (arguments.size() != 12 || arguments.at(0) != QStringLiteral("--anchor") ||
        arguments.at(2) != QStringLiteral("--identifier") || arguments.at(4) != QStringLiteral("--team") ||
        arguments.at(6) != QStringLiteral("--kind") || arguments.at(8) != QStringLiteral("--program") ||
        arguments.at(10) != QStringLiteral("--"))
        return std::nullopt;
    const QString& kind = arguments.at(7);
    if (kind != kBundle && kind != kExecutable)
        return std::nullopt;
    Request request;
    request.anchorPath = arguments.at(1);
    request.requirement = Requirement{arguments.at(3), arguments.at(5)};
    request.kind = kind == kExecutable ? CodeKind::Executable : CodeKind::Bundle;
    request.executable = arguments.at(9);
    request.path = arguments.at(11);
    // A single executable is always named; a bundle's program may be left unnamed.
    if (request.anchorPath.isEmpty() || request.path.isEmpty() ||
        (request.kind == CodeKind::Executable && request.executable.isEmpty()))
        return std::nullopt;
    return request;
}

QJsonObject VerifierProgram::verdictAnswer(const SignatureCheck& check) {
    QJsonObject answer{{QStringLiteral("status"), check.statusCode()},
                       {QStringLiteral("detail"), check.detail},
                       {QStringLiteral("identifier"), check.identifier},
                       {QStringLiteral("teamIdentifier"), check.teamIdentifier}};
    // As text: a device or inode number may not fit a double.
    if (check.sealedExecutable)
        answer.insert(QStringLiteral("program"), QStringLiteral("%1:%2")
                                                     .arg(quint64(check.sealedExecutable->device))
                                                     .arg(quint64(check.sealedExecutable->inode)));
    return answer;
}

QByteArray VerifierProgram::verdictLine(const SignatureCheck& check) {
    return answerLine(verdictAnswer(check));
}

std::optional<SignatureCheck> VerifierProgram::parseVerdict(const QByteArray& output) {
    const std::optional<QJsonObject> answer = parseAnswerLine(output);
    return answer ? verdictOf(*answer) : std::nullopt;
}

std::optional<SignatureCheck> VerifierProgram::verdictOf(const QJsonObject& verdict) {
    const QJsonValue status = verdict.value(QStringLiteral("status"));
    const QJsonValue detail = verdict.value(QStringLiteral("detail"));
    const QJsonValue identifier = verdict.value(QStringLiteral("identifier"));
    const QJsonValue team = verdict.value(QStringLiteral("teamIdentifier"));
    if (!status.isDouble() || !detail.isString() || !identifier.isString() || !team.isString())
        return std::nullopt;
    const double code = status.toDouble();
    if (code != static_cast<int>(code) || code < static_cast<int>(SignatureStatus::Valid) ||
        code > static_cast<int>(SignatureStatus::CheckFailed))
        return std::nullopt;
    SignatureCheck check;
    check.status = static_cast<SignatureStatus>(static_cast<int>(code));
    check.detail = detail.toString();
    check.identifier = identifier.toString();
    check.teamIdentifier = team.toString();
    const QJsonValue program = verdict.value(QStringLiteral("program"));
    if (!program.isUndefined()) {
        const QStringList parts = program.toString().split(QLatin1Char(':'));
        bool deviceOk = false;
        bool inodeOk = false;
        const quint64 device = parts.size() == 2 ? parts[0].toULongLong(&deviceOk) : 0;
        const quint64 inode = parts.size() == 2 ? parts[1].toULongLong(&inodeOk) : 0;
        if (!program.isString() || !deviceOk || !inodeOk)
            return std::nullopt;
        check.sealedExecutable = FileIdentity{dev_t(device), ino_t(inode)};
    }
    return check;
}

} // namespace platform::identity
