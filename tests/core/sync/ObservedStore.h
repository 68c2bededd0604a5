#pragma once

#include "platform/cloud/RecordStore.h"

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace synctest {

// What a test may do to the database calls of one Mac: count them, fail the next one, or run
// something just before the next save (another Mac getting in first).
struct StoreScript {
    std::atomic<int> modifies{0};
    std::atomic<int> changeFetches{0};
    std::optional<platform::cloud::Error> failNextModify;
    std::optional<platform::cloud::Error> failNextChanges;
    std::function<void()> beforeModify;
    // While set, the database cannot be opened, as when its server is down.
    std::atomic<bool> unreachable{false};
    // How often the database was opened, or tried.
    std::atomic<int> opens{0};
    // While set, the pushes of the store's listener are kept rather than handed on: the test hands
    // on those it chooses.
    std::atomic<bool> holdPushes{false};

    // How often the record of this name was read by id.
    int fetchesOf(const QString& name) const {
        std::lock_guard lock(mutex);
        return int(std::count(fetched.begin(), fetched.end(), name));
    }
    void recordFetch(const QString& name) {
        std::lock_guard lock(mutex);
        fetched.append(name);
    }

    // The pushes kept while `holdPushes` was set, in order.
    std::vector<platform::cloud::Push> heldPushes() const {
        std::lock_guard lock(mutex);
        return held;
    }
    void holdPush(const platform::cloud::Push& push) {
        std::lock_guard lock(mutex);
        held.push_back(push);
    }

private:
    mutable std::mutex mutex;
    QStringList fetched;
    std::vector<platform::cloud::Push> held;
};

// A store that passes every call to the real one, as the script says.
class ObservedStore final : public platform::cloud::RecordStore {
public:
    template <class T> using Result = platform::cloud::Result<T>;
    using Done = platform::cloud::Done;

    ObservedStore(std::unique_ptr<RecordStore> inner, std::shared_ptr<StoreScript> script)
        : inner_(std::move(inner)), script_(std::move(script)) {}

    // A store opener for the manager: the store of `settings`, observed by `script`.
    static std::function<Result<std::unique_ptr<RecordStore>>()> opener(platform::cloud::StoreSettings settings,
                                                                        std::shared_ptr<StoreScript> script) {
        return [settings, script]() -> Result<std::unique_ptr<RecordStore>> {
            ++script->opens;
            if (script->unreachable)
                return platform::cloud::Error{platform::cloud::ErrorCode::NetworkUnavailable,
                                              QStringLiteral("could not connect to server"), std::nullopt};
            auto opened = platform::cloud::openStore(settings);
            if (!opened.ok())
                return opened.error();
            return std::unique_ptr<RecordStore>(std::make_unique<ObservedStore>(std::move(opened.value()), script));
        };
    }

    QString backendName() const override { return inner_->backendName(); }
    QString accountName() const override { return inner_->accountName(); }
    Result<platform::cloud::AccountStatus> accountStatus() override { return inner_->accountStatus(); }
    Result<Done> saveZone(const QString& zone) override { return inner_->saveZone(zone); }
    Result<Done> deleteZone(const QString& zone) override { return inner_->deleteZone(zone); }
    Result<std::vector<platform::cloud::Zone>> allZones() override { return inner_->allZones(); }
    Result<platform::cloud::Record> fetch(const platform::cloud::RecordID& id) override {
        script_->recordFetch(id.name);
        return inner_->fetch(id);
    }
    Result<std::vector<platform::cloud::Record>> modify(const std::vector<platform::cloud::Record>& saves,
                                                        const std::vector<platform::cloud::RecordID>& deletions,
                                                        platform::cloud::SavePolicy policy) override {
        ++script_->modifies;
        if (auto hook = std::exchange(script_->beforeModify, nullptr))
            hook();
        if (auto error = std::exchange(script_->failNextModify, std::nullopt))
            return *error;
        return inner_->modify(saves, deletions, policy);
    }
    Result<platform::cloud::ZoneChanges> fetchChanges(const QString& zone, const QByteArray& token) override {
        ++script_->changeFetches;
        if (auto error = std::exchange(script_->failNextChanges, std::nullopt))
            return *error;
        return inner_->fetchChanges(zone, token);
    }
    Result<Done> saveSubscription(const platform::cloud::Subscription& s) override {
        return inner_->saveSubscription(s);
    }
    Result<std::vector<platform::cloud::Subscription>> allSubscriptions() override {
        return inner_->allSubscriptions();
    }
    Result<Done> deleteSubscription(const QString& id) override { return inner_->deleteSubscription(id); }
    Result<std::unique_ptr<platform::cloud::PushListener>> listen(platform::cloud::PushHandler onPush) override {
        return inner_->listen([script = script_, onPush = std::move(onPush)](const platform::cloud::Push& push) {
            if (script->holdPushes)
                script->holdPush(push);
            else
                onPush(push);
        });
    }

private:
    std::unique_ptr<RecordStore> inner_;
    std::shared_ptr<StoreScript> script_;
};

} // namespace synctest
