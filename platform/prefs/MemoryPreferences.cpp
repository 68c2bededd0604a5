/*
 * Keeps preference values in a map behind one mutex, which each method holds while it touches the
 * map, so readers get copies and never a reference into it.
 */
#include "platform/prefs/MemoryPreferences.h"

namespace platform {

std::optional<PreferenceValue> MemoryPreferences::value(const QString& key) const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<PreferenceValue>(it->second);
}

QStringList MemoryPreferences::keys() const {
    std::lock_guard lock(mutex_);
    QStringList result;
    for (const auto& [key, value] : values_)
        result.append(key);
    return result;
}

bool MemoryPreferences::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    // Erasing an absent key changes nothing, and the answer is still true.
    values_.erase(key);
    return true;
}

bool MemoryPreferences::store(const QString& key, PreferenceValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(key, std::move(value));
    return true;
}

} // namespace platform
