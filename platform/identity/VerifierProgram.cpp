#include "platform/identity/VerifierProgram.h"

#include "platform/process/ProgramAnswer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace platform::identity {
namespace {

// A few pieces of code are checked over and over (the application, a test client): more are not
// remembered, so a stream of different clients cannot grow the service.
constexpr std::size_t kMaxRemembered = 4;
// The program seals at most 20,000 files in 5 s; a walk that goes past that is not remembered (the
// program refuses such code anyway).
constexpr std::size_t kMaxFingerprintEntries = 40000;
constexpr auto kFingerprintTimeBudget = std::chrono::seconds(5);
// The program's own time budget is 5 s for reading the code, plus its start.
constexpr auto kRunTimeout = std::chrono::seconds(15);

constexpr int kBadArguments = 2;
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

struct Entry {
    QByteArray name;
    struct stat info;
};

void hashEntry(QCryptographicHash& hash, const Entry& entry) {
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    const std::int64_t fields[] = {std::int64_t(entry.info.st_mode), std::int64_t(entry.info.st_dev),
                                   std::int64_t(entry.info.st_ino),  std::int64_t(entry.info.st_size),
                                   ns(entry.info.st_mtim),           ns(entry.info.st_ctim)};
    hash.addData(entry.name);
    hash.addData(QByteArrayView("\0", 1));
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(fields), sizeof fields));
}

} // namespace

VerifierProgram::VerifierProgram(QString program, QString anchorPath, std::shared_ptr<ProcessRunner> runner)
    : program_(std::move(program)), anchorPath_(std::move(anchorPath)), runner_(std::move(runner)) {}

SignatureCheck VerifierProgram::check(const QString& path, CodeKind kind, const Requirement& requirement) const {
    const std::optional<QByteArray> before = fingerprint(path, kind);
    if (before) {
        const std::lock_guard lock(mutex_);
        const auto known = std::find_if(remembered_.begin(), remembered_.end(), [&](const Remembered& r) {
            return r.path == path && r.kind == kind && r.requirement == requirement;
        });
        if (known != remembered_.end() && known->fingerprint == *before)
            return known->verdict;
    }
    const SignatureCheck verdict = run(Request{anchorPath_, path, kind, requirement});
    // Remembered only when nothing changed while the program read the files: what it read is then
    // what the fingerprint describes.
    if (before && holdsWhileFilesDo(verdict.status) && fingerprint(path, kind) == before) {
        const std::lock_guard lock(mutex_);
        std::erase_if(remembered_, [&](const Remembered& r) {
            return r.path == path && r.kind == kind && r.requirement == requirement;
        });
        if (remembered_.size() >= kMaxRemembered)
            remembered_.erase(remembered_.begin());
        remembered_.push_back(Remembered{path, kind, requirement, *before, verdict});
    }
    return verdict;
}

SignatureCheck VerifierProgram::run(const Request& request) const {
    if (!runner_)
        return checkFailed(QStringLiteral("the code check cannot be run"));
    ProcessRequest process;
    process.executable = program_;
    process.arguments = arguments(request);
    process.timeout = kRunTimeout;
    process.terminationGrace = std::chrono::seconds(1);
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

std::optional<QByteArray> VerifierProgram::fingerprint(const QString& path, CodeKind kind) const {
    namespace fs = std::filesystem;
    const auto deadline = std::chrono::steady_clock::now() + kFingerprintTimeBudget;
    std::vector<Entry> entries;
    const auto add = [&entries](const QByteArray& name, const fs::path& file) {
        Entry entry{name, {}};
        if (::lstat(file.c_str(), &entry.info) != 0)
            return false;
        entries.push_back(std::move(entry));
        return true;
    };
    if (!add(QByteArrayLiteral("anchor"), fs::path(QFile::encodeName(anchorPath_).toStdString())))
        return std::nullopt;
    if (kind == CodeKind::Executable) {
        if (!add(QByteArrayLiteral("code"), fs::path(QFile::encodeName(path).toStdString())) ||
            !add(QByteArrayLiteral("signature"),
                 fs::path(QFile::encodeName(detachedSignaturePath(path)).toStdString())))
            return std::nullopt;
    } else {
        // Everything under Contents, the signature's folder with it: no link is followed.
        const fs::path root(QFile::encodeName(path + QStringLiteral("/Contents")).toStdString());
        if (!add(QByteArrayLiteral("."), root) || !S_ISDIR(entries.back().info.st_mode))
            return std::nullopt;
        std::error_code ec;
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (entries.size() > kMaxFingerprintEntries || std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            const std::string relative = it->path().lexically_relative(root).native();
            if (!add(QByteArray::fromStdString(relative), it->path()))
                return std::nullopt;
        }
        if (ec)
            return std::nullopt;
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const Entry& entry : entries)
        hashEntry(hash, entry);
    return hash.result();
}

QStringList VerifierProgram::arguments(const Request& request) {
    // The path last, after "--": whatever it holds, it is read as the path.
    return {QStringLiteral("--anchor"),     request.anchorPath,
            QStringLiteral("--identifier"), request.requirement.identifier,
            QStringLiteral("--team"),       request.requirement.teamIdentifier,
            QStringLiteral("--kind"),       request.kind == CodeKind::Executable ? kExecutable : kBundle,
            QStringLiteral("--"),           request.path};
}

std::optional<VerifierProgram::Request> VerifierProgram::parseArguments(const QStringList& arguments) {
    // Exactly the form arguments() makes, nothing looser.
    if (arguments.size() != 10 || arguments.at(0) != QStringLiteral("--anchor") ||
        arguments.at(2) != QStringLiteral("--identifier") || arguments.at(4) != QStringLiteral("--team") ||
        arguments.at(6) != QStringLiteral("--kind") || arguments.at(8) != QStringLiteral("--"))
        return std::nullopt;
    const QString& kind = arguments.at(7);
    if (kind != kBundle && kind != kExecutable)
        return std::nullopt;
    Request request;
    request.anchorPath = arguments.at(1);
    request.requirement = Requirement{arguments.at(3), arguments.at(5)};
    request.kind = kind == kExecutable ? CodeKind::Executable : CodeKind::Bundle;
    request.path = arguments.at(9);
    if (request.anchorPath.isEmpty() || request.path.isEmpty())
        return std::nullopt;
    return request;
}

QJsonObject VerifierProgram::verdictAnswer(const SignatureCheck& check) {
    return {{QStringLiteral("status"), check.statusCode()},
            {QStringLiteral("detail"), check.detail},
            {QStringLiteral("identifier"), check.identifier},
            {QStringLiteral("teamIdentifier"), check.teamIdentifier}};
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
    return check;
}

} // namespace platform::identity
