#pragma once

#include "platform/clock/Scheduler.h"
#include "platform/net/NetworkSession.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace platform {
class Preferences;
namespace notifications {
class NotificationCenter;
}
} // namespace platform

// Tells the user when a newer version of the application is published. Once a day (at launch,
// when a day has passed since the last successful check) and whenever the user asks, it fetches
// the feed "version.json" from the trusted host, compares the version there with the running one
// and, when it is newer and every address it names is https on the trusted host, publishes the
// offer and posts a notice for it. It never downloads or installs anything itself. The feed is a
// few hundred bytes: an answer past 16 KiB is given up as soon as its length is announced or read.
//
// One check runs at a time: asking while one runs joins it, and a manual request turns the
// running one into a manual one. Only a successful check counts as the day's check; a failed
// automatic check is tried again after 5 min, then 10, 20, ... up to 6 h. A failed check that the
// user asked for ends in `failed` with the reason, so the user learns that it did not happen.
//
// Main queue only.
class UpdateChecker final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(CheckState state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString latestVersion READ latestVersionText NOTIFY latestVersionChanged)
    // Set before `state` changes, so a view woken by that change sees the matching addresses.
    Q_PROPERTY(QString downloadURL READ downloadURLText NOTIFY stateChanged)
    Q_PROPERTY(QString notesURL READ notesURLText NOTIFY stateChanged)
    // Why the user's last check failed, while `state` is failed.
    Q_PROPERTY(QString failureReason READ failureReason NOTIFY stateChanged)

public:
    enum class CheckState { idle, checking, upToDate, available, failed };
    Q_ENUM(CheckState)

    struct Configuration {
        QUrl versionURL;        // https://<trusted host>/version.json
        QString trustedHost;    // the only host an offered address may name
        QString runningVersion; // dotted whole numbers
        platform::Duration timeout = platform::seconds(60);

        // The build's trusted host and version.
        static Configuration fromBuild();
    };

    static constexpr QLatin1StringView kLastCheckKey{"app.brenmoralix.lastUpdateCheck"};
    static constexpr QLatin1StringView kDismissedVersionKey{"app.brenmoralix.dismissedUpdateVersion"};
    static constexpr double kCheckInterval = 86400; // seconds between automatic checks
    static constexpr platform::Duration kFirstRetry = platform::seconds(300);
    static constexpr platform::Duration kLongestRetry = platform::seconds(6 * 3600);

    UpdateChecker(Configuration configuration, platform::Preferences& preferences,
                  platform::net::NetworkSession& session, platform::notifications::NotificationCenter& notifications,
                  platform::Scheduler& scheduler, QObject* parent = nullptr);
    ~UpdateChecker() override;

    CheckState state() const { return state_; }
    const std::optional<QString>& latestVersion() const { return latestVersion_; }
    const std::optional<QString>& downloadURL() const { return downloadURL_; }
    const std::optional<QString>& notesURL() const { return notesURL_; }
    const QString& failureReason() const { return failureReason_; }

    // The automatic check: runs when more than a day has passed since the last successful one.
    void checkIfNeeded();
    // The user's check: always runs (or joins the one running) and shows its outcome.
    Q_INVOKABLE void checkNow();
    // The offered version is not offered again by the automatic check.
    Q_INVOKABLE void dismiss();

    // A version as its dotted whole numbers; nothing when any part is not one (as in "2.0-beta").
    static std::optional<std::vector<quint64>> versionNumbers(const QString& version);
    // Whether `candidate` is a later version than `current`; a missing part counts as 0.
    static bool isNewer(const std::vector<quint64>& candidate, const std::vector<quint64>& current);

signals:
    void stateChanged();
    void latestVersionChanged();

private:
    struct Offer {
        QString version;
        QString url;
        std::optional<QString> notes;
    };

    QString latestVersionText() const { return latestVersion_.value_or(QString()); }
    QString downloadURLText() const { return downloadURL_.value_or(QString()); }
    QString notesURLText() const { return notesURL_.value_or(QString()); }

    void check(bool manual);
    void finish(const platform::net::DataResult& result);
    // Nothing when the answer is not a usable feed; otherwise whether it names a newer version.
    std::optional<std::optional<Offer>> readFeed(const platform::net::DataResult& result) const;
    bool isTrusted(const QString& address) const;
    void failed(bool manual, const QString& reason);
    void succeeded();
    void publish(const Offer& offer);
    void clearOffer();
    void setState(CheckState state);
    void postUpdateNotification(const Offer& offer);

    const Configuration configuration_;
    platform::Preferences& preferences_;
    platform::net::NetworkSession& session_;
    platform::notifications::NotificationCenter& notifications_;
    platform::Scheduler& scheduler_;

    CheckState state_ = CheckState::idle;
    std::optional<QString> latestVersion_;
    std::optional<QString> downloadURL_;
    std::optional<QString> notesURL_;
    QString failureReason_;

    // The running check, if any.
    bool running_ = false;
    bool runningManual_ = false;
    quint64 generation_ = 0;
    platform::net::DataTask task_;
    platform::WorkItem timeout_;
    // The next try of a failed automatic check.
    platform::WorkItem retry_;
    platform::Duration nextRetry_ = kFirstRetry;
};
