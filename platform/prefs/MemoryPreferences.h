#pragma once

#include "platform/prefs/Preferences.h"

#include <map>
#include <mutex>

namespace platform {

// A domain held in memory only, for tests and for callers that keep nothing across restarts.
class MemoryPreferences final : public Preferences {
public:
    std::optional<PreferenceValue> value(const QString& key) const override;
    QStringList keys() const override;
    bool remove(const QString& key) override;

protected:
    bool store(const QString& key, PreferenceValue value) override;

private:
    mutable std::mutex mutex_;
    std::map<QString, PreferenceValue> values_;
};

} // namespace platform
