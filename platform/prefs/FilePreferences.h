#pragma once

#include "platform/paths/Paths.h"
#include "platform/prefs/Preferences.h"

#include <map>
#include <mutex>

namespace platform {

// A domain kept in one JSON file, "<domain name>.json" in the domain's preferences folder, read
// once when the object is made and rewritten atomically (mode 0600) on every change (setting a
// key to the value it already holds is no change; a value set "later" waits for the next write or
// for the object's end). One process
// owns a domain: changes made to the file by others while it runs are not seen.
//
// The file is one JSON object; each key holds its value tagged with its type, so types come back
// exactly:
//   {"app.brenmoralix.chargeLimit": {"double": 80},
//    "com.brenmoralix.lastAutoAttemptDate": {"date": "2026-01-05T09:00:00.000Z"},
//    "com.brenmoralix.calibrationAutomation": {"bytes": "eyJ3aW5kb3dNb2RlIjoi..."}}
// Tags: "bool", "integer" (a JSON integer, exact over the whole 64-bit range), "double" (a JSON
// number; "nan", "inf" and "-inf" as text, which JSON numbers cannot hold), "string", "bytes"
// (base64) and "date" (ISO 8601 in UTC with milliseconds).
//
// A file that cannot be read or parsed is moved aside ("<name>.json.corrupt-<UTC time>", see
// fs::moveAside) with a log line, and the domain starts empty.
//
// A write that fails (a full disk) is logged, once for each reason, and tried again every
// `kRetryInterval` on the scheduler's main queue until it goes through: what memory holds reaches
// the disk soon after space comes back, without waiting for the next change.
class FilePreferences final : public Preferences {
public:
    // The domain `name` in the preferences folder of `domain`, e.g. (Domain::Service,
    // preferenceDomains::service).
    FilePreferences(paths::Domain domain, const QString& name, Scheduler& scheduler = Scheduler::shared());
    // A domain kept in an explicit file.
    explicit FilePreferences(const QString& filePath, Scheduler& scheduler = Scheduler::shared());
    // Writes what was set "later" and not written since.
    ~FilePreferences() override;

    std::optional<PreferenceValue> value(const QString& key) const override;
    QStringList keys() const override;
    bool remove(const QString& key) override;
    std::optional<QString> unsavedBecause() const override;

    QString filePath() const { return filePath_; }

    static constexpr Duration kRetryInterval = seconds(5);

    // The file that holds the domain `name` of `domain`.
    static QString pathOf(paths::Domain domain, const QString& name);
    // Why the file at `filePath` cannot be read as a domain, without touching it; nothing when it
    // can, or when there is no file (an empty domain). For a program that only reads another's
    // domain and must not take a damaged file for an empty one.
    static std::optional<QString> problemReading(const QString& filePath);

protected:
    bool store(const QString& key, PreferenceValue value) override;
    void storeLater(const QString& key, PreferenceValue value) override;
    void beginBatch() override;
    void endBatch() override;

private:
    void load();
    bool save(); // with mutex_ held
    // Writes the file now, or when the open batches close. With mutex_ held.
    bool saveOrHold();
    // After a failed write: the next attempt, unless one is already due. With mutex_ held.
    void retryLater();

    // True while the file lags behind memory (after a failed write, inside a batch, or after a value
    // set "later"), so that the next change writes even when it changes nothing itself.
    bool unsaved_ = false;
    int openBatches_ = 0;

    const QString filePath_;
    Scheduler& scheduler_;
    mutable std::mutex mutex_;
    std::map<QString, PreferenceValue> values_;
    // Why the last write failed (logged once for each reason), and the attempt due after it.
    QString lastError_;
    WorkItem retry_;
};

} // namespace platform
