/*
 * Keeps typed values in a map in memory and mirrors the map to a JSON file. Construction fills the
 * map from the file once; after that lookups are answered from memory, and a change updates the
 * map first and then rewrites the whole file, at once or when the open batches close. One mutex
 * guards the map, the batch count, the unsaved flag, the last error and the pending retry. It is
 * not recursive, so the saving helpers expect it to be held and do not lock it themselves.
 */
#include "platform/prefs/FilePreferences.h"

#include "platform/fs/AtomicFile.h"
#include "platform/log/Logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <cmath>

namespace platform {
namespace {

// Far above any real domain, far below trouble.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

const Logger& logger() {
    static const Logger log(QStringLiteral("Preferences"));
    return log;
}

// The type tags as they stand in the file. One entry with an unknown tag makes parse refuse the
// whole file, so renaming a tag shuts out every file that already holds it.
const QString kBool = QStringLiteral("bool");
const QString kInteger = QStringLiteral("integer");
const QString kDouble = QStringLiteral("double");
const QString kString = QStringLiteral("string");
const QString kBytes = QStringLiteral("bytes");
const QString kDate = QStringLiteral("date");

QJsonValue encodeDouble(double number) {
    if (std::isnan(number))
        return QStringLiteral("nan");
    if (std::isinf(number))
        return number > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    return number;
}

// Whole JSON numbers count as doubles too, so {"double": 80} comes back as 80.0. Text passes just
// for the three spellings encodeDouble writes; the string "80" gives nothing.
std::optional<double> decodeDouble(const QJsonValue& json) {
    if (json.isDouble())
        return json.toDouble();
    const QString text = json.toString();
    if (text == QLatin1String("nan"))
        return std::nan("");
    if (text == QLatin1String("inf"))
        return HUGE_VAL;
    if (text == QLatin1String("-inf"))
        return -HUGE_VAL;
    return std::nullopt;
}

QString encodeDate(WallTime date) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

std::optional<WallTime> decodeDate(const QJsonValue& json) {
    const QDateTime date = QDateTime::fromString(json.toString(), Qt::ISODateWithMs);
    if (!date.isValid())
        return std::nullopt;
    return WallTime(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

// The tag follows the type held, not the value: the integer 80 becomes {"integer": 80} and the
// double 80.0 becomes {"double": 80}, which keeps the two apart when they are read back. The last
// branch takes whatever type is left, which is the date.
QJsonObject encode(const PreferenceValue& value) {
    return std::visit(
        [](const auto& held) -> QJsonObject {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, bool>)
                return {{kBool, held}};
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return {{kInteger, qint64(held)}};
            else if constexpr (std::is_same_v<T, double>)
                return {{kDouble, encodeDouble(held)}};
            else if constexpr (std::is_same_v<T, QString>)
                return {{kString, held}};
            else if constexpr (std::is_same_v<T, QByteArray>)
                return {{kBytes, QString::fromLatin1(held.toBase64())}};
            else
                return {{kDate, encodeDate(held)}};
        },
        value);
}

// The inverse of encode. JSON that is no object turns into an empty one here, so the size test
// refuses it along with objects of two or more tags. A known tag with content of the wrong kind,
// such as {"bool": 1}, falls through to the end and gives nothing.
std::optional<PreferenceValue> decode(const QJsonValue& json) {
    const QJsonObject tagged = json.toObject();
    if (tagged.size() != 1)
        return std::nullopt;
    const QString tag = tagged.begin().key();
    const QJsonValue content = tagged.begin().value();
    if (tag == kBool && content.isBool())
        return content.toBool();
    // isDouble is true for every JSON number, so the variant's type has to tell them apart: 80
    // arrives as a LongLong, 80.5 as a double and is refused.
    if (tag == kInteger && content.isDouble()) {
        // Qt keeps integers that fit 64 bits exact; anything with a fraction is no integer.
        const QVariant number = content.toVariant();
        if (number.typeId() == QMetaType::LongLong)
            return std::int64_t(number.toLongLong());
        return std::nullopt;
    }
    if (tag == kDouble) {
        if (const auto number = decodeDouble(content))
            return *number;
        return std::nullopt;
    }
    if (tag == kString && content.isString())
        return content.toString();
    if (tag == kBytes && content.isString()) {
        // Strict decoding: by default Qt skips characters outside the base64 alphabet, and a
        // damaged entry would then load as different bytes instead of being reported.
        const auto bytes =
            QByteArray::fromBase64Encoding(content.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (bytes)
            return *bytes;
        return std::nullopt;
    }
    if (tag == kDate && content.isString()) {
        if (const auto date = decodeDate(content))
            return *date;
    }
    return std::nullopt;
}

// The whole file or nothing: one bad entry means the file is not what this program wrote.
std::optional<std::map<QString, PreferenceValue>> parse(const QByteArray& contents, QString& problem) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(contents, &error);
    if (error.error != QJsonParseError::NoError) {
        problem = error.errorString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        problem = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    std::map<QString, PreferenceValue> values;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto value = decode(it.value());
        if (!value) {
            problem = QStringLiteral("unreadable value for \"%1\"").arg(it.key());
            return std::nullopt;
        }
        values.emplace(it.key(), *value);
    }
    return values;
}

} // namespace

FilePreferences::FilePreferences(paths::Domain domain, const QString& name, Scheduler& scheduler)
    : FilePreferences(pathOf(domain, name), scheduler) {}

QString FilePreferences::pathOf(paths::Domain domain, const QString& name) {
    return paths::preferencesDir(domain) + QLatin1Char('/') + name + QStringLiteral(".json");
}

// Uses the same size limit and parser as load, so both agree on which files are readable. The text
// starts as the read error and is replaced by parse when the read worked but the contents are bad.
std::optional<QString> FilePreferences::problemReading(const QString& filePath) {
    const fs::ReadResult read = fs::readRegularFile(filePath, kMaxFileBytes);
    if (read.status == fs::ReadResult::Status::Missing)
        return std::nullopt;
    QString problem = read.error;
    if (read.status == fs::ReadResult::Status::Read && parse(read.contents, problem))
        return std::nullopt;
    return problem;
}

FilePreferences::FilePreferences(const QString& filePath, Scheduler& scheduler)
    : filePath_(filePath), scheduler_(scheduler) {
    load();
}

// Calls save directly instead of saveOrHold, so values held back by a batch that is still open are
// written as well.
FilePreferences::~FilePreferences() {
    std::lock_guard lock(mutex_);
    retry_.cancel();
    if (unsaved_)
        save();
}

void FilePreferences::retryLater() {
    if (retry_.isValid() && !retry_.isCancelled())
        return;
    retry_ = scheduler_.postAfter(kRetryInterval, [this] {
        std::lock_guard lock(mutex_);
        // Cleared before save runs: if this attempt fails too, retryLater must find no valid item
        // here, or it would take the attempt now running for one still due and the retries would
        // stop.
        retry_ = {};
        // A change made in the meantime may already have written everything. With a batch open the
        // attempt is dropped, since endBatch writes whenever the flag is still set.
        if (unsaved_ && openBatches_ == 0)
            save();
    });
}

void FilePreferences::load() {
    // The service reads its preferences as root from a folder of data: a link or a special file
    // planted there is never followed or opened, only moved aside.
    const fs::ReadResult read = fs::readRegularFile(filePath_, kMaxFileBytes);
    if (read.status == fs::ReadResult::Status::Missing)
        return;
    QString problem = read.error;
    // The map is replaced only after the whole file has parsed, so a failure leaves it empty
    // rather than half filled.
    if (read.status == fs::ReadResult::Status::Read) {
        if (auto values = parse(read.contents, problem)) {
            values_ = std::move(*values);
            return;
        }
    }
    // Moved aside rather than overwritten, so nothing is lost that someone may still recover.
    const fs::MoveAsideResult moved = fs::moveAside(filePath_, scheduler_.wallNow());
    if (moved.movedTo)
        logger().error(QStringLiteral("Preferences file %1 is unreadable (%2); moved it to %3 and started empty")
                           .arg(filePath_, problem, *moved.movedTo));
    else
        logger().error(QStringLiteral("Preferences file %1 is unreadable (%2) and could not be moved aside (%3); "
                                      "started empty")
                           .arg(filePath_, problem, moved.error));
}

std::optional<PreferenceValue> FilePreferences::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<PreferenceValue>(it->second);
}

QStringList FilePreferences::keys() const {
    std::lock_guard lock(mutex_);
    QStringList result;
    for (const auto& [key, value] : values_)
        result.append(key);
    return result;
}

// Removing an absent key costs no write unless the file lags behind memory; then the call serves
// as another chance to bring it up to date.
bool FilePreferences::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) == 0 && !unsaved_)
        return true;
    return saveOrHold();
}

bool FilePreferences::store(const QString& key, PreferenceValue value) {
    std::lock_guard lock(mutex_);
    // Callers store the same values again and again (every settings push stores the limit); each
    // write costs a flush to the disk.
    const auto it = values_.find(key);
    // The unsaved flag matters here: after a failed write the map already holds the new value, and
    // without this test storing it again would report success although the file lacks it.
    if (it != values_.end() && it->second == value && !unsaved_)
        return true;
    values_.insert_or_assign(key, std::move(value));
    return saveOrHold();
}

// Sets the flag without writing or scheduling anything. The next store or remove outside a batch,
// the end of a batch or the destructor then carries the value to the file along with the rest of
// the map.
void FilePreferences::storeLater(const QString& key, PreferenceValue value) {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it != values_.end() && it->second == value)
        return;
    values_.insert_or_assign(key, std::move(value));
    unsaved_ = true;
}

// Inside a batch true means that the change is held in memory, not that it has reached the disk.
bool FilePreferences::saveOrHold() {
    if (openBatches_ == 0)
        return save();
    unsaved_ = true;
    return true;
}

void FilePreferences::beginBatch() {
    std::lock_guard lock(mutex_);
    ++openBatches_;
}

// Batches nest: after two begins the first end brings the count to 1 and writes nothing, the
// second brings it to 0 and writes once for all changes. Each call needs an earlier beginBatch,
// because a count below zero would make saveOrHold hold changes back as if a batch were open.
void FilePreferences::endBatch() {
    std::lock_guard lock(mutex_);
    if (--openBatches_ == 0 && unsaved_)
        save();
}

// Tells of failed writes only: values waiting for a batch to close or set with storeLater give
// nothing here, even though the file lags behind.
std::optional<QString> FilePreferences::unsavedBecause() const {
    const std::lock_guard lock(mutex_);
    if (lastError_.isEmpty())
        return std::nullopt;
    return lastError_;
}

bool FilePreferences::save() {
    const auto failed = [this](const QString& error) {
        // A disk that stays full fails every attempt the same way: said once.
        if (error != lastError_)
            logger().error(error);
        // Replaced only after the comparison above, which needs the previous reason to keep a
        // repeated failure out of the log.
        lastError_ = error;
        unsaved_ = true;
        retryLater();
        return false;
    };
    QJsonObject object;
    for (const auto& [key, value] : values_)
        object.insert(key, encode(value));
    const QString folder = QFileInfo(filePath_).absolutePath();
    // A missing file loads as an empty domain, so the folder may not exist yet when the first
    // write comes.
    if (!paths::ensureDir(folder))
        return failed(QStringLiteral("Cannot create the preferences folder %1").arg(folder));
    const fs::WriteResult written = fs::writeAtomically(filePath_, QJsonDocument(object).toJson(), 0600);
    if (!written)
        return failed(QStringLiteral("Cannot save preferences: %1").arg(written.error));
    // A non-empty error means that the previous attempt failed, so the recovery is logged once;
    // this has to be read before the error is cleared below.
    if (!lastError_.isEmpty())
        logger().info(QStringLiteral("Preferences saved again to %1").arg(filePath_));
    lastError_.clear();
    unsaved_ = false;
    return true;
}

} // namespace platform
