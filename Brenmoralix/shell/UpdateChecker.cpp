/*
 * Asks a version feed whether a newer release exists and turns the answer into a state, an offer
 * and a notification. Automatic and manual requests both lead to check, which runs one request
 * against one timeout; whichever comes first calls finish, and running_ with the generation number
 * makes the other do nothing. A manual check shows its progress and its failure, while an
 * automatic one fails quietly and tries again after a growing delay. The time of the last check is
 * stored only once a feed could be read.
 */
#include "Brenmoralix/shell/UpdateChecker.h"

#include "platform/notifications/NotificationCenter.h"
#include "platform/prefs/Preferences.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <chrono>

namespace {

// The feed is a few hundred bytes; an answer past this is not the feed.
constexpr qint64 kMaxFeedBytes = 16 * 1024;

// Seconds with their fraction, the unit in which the last check's time is stored and the interval
// is compared.
double secondsSince1970(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

} // namespace

UpdateChecker::Configuration UpdateChecker::Configuration::fromBuild() {
    Configuration configuration;
    // Must be a bare host name in lower case: isTrusted compares it with QUrl::host, which is
    // lower-cased and leaves out the port.
    configuration.trustedHost = QStringLiteral(BRX_UPDATE_HOST);
    configuration.versionURL = QUrl(QStringLiteral("https://%1/version.json").arg(configuration.trustedHost));
    configuration.runningVersion = QStringLiteral(BRX_APP_VERSION);
    return configuration;
}

UpdateChecker::UpdateChecker(Configuration configuration, platform::Preferences& preferences,
                             platform::net::NetworkSession& session,
                             platform::notifications::NotificationCenter& notifications, platform::Scheduler& scheduler,
                             QObject* parent)
    : QObject(parent), configuration_(std::move(configuration)), preferences_(preferences), session_(session),
      notifications_(notifications), scheduler_(scheduler) {}

UpdateChecker::~UpdateChecker() {
    timeout_.cancel();
    retry_.cancel();
    // Moved on before the task is cancelled, so an answer delivered from within cancel finds an
    // old number and does not run finish. The QPointer would not stop it, as it is cleared only in
    // QObject's own destructor, after this body.
    ++generation_;
    task_.cancel();
}

// Splits at the dots and reads each part as a number: "1.10.2" gives 1, 10, 2. One bad part
// refuses the whole version, so "1..2", "1.2." and "v1.2" give nothing.
std::optional<std::vector<quint64>> UpdateChecker::versionNumbers(const QString& version) {
    if (version.isEmpty())
        return std::nullopt;
    std::vector<quint64> numbers;
    for (const QString& part : version.split(QLatin1Char('.'))) {
        // Digits only: no sign, no space, no suffix such as "-beta".
        if (part.isEmpty() || !std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            return std::nullopt;
        bool ok = false;
        numbers.push_back(part.toULongLong(&ok));
        // Digits alone can still exceed 64 bits; such a part is refused, not taken as the 0 that
        // toULongLong returns.
        if (!ok)
            return std::nullopt;
    }
    return numbers;
}

// Compares part by part as numbers, and the first difference decides: 1.10 is newer than 1.9,
// since 10 > 9. A missing part counts as 0, so 1.2 and 1.2.0 are equal and neither is newer.
bool UpdateChecker::isNewer(const std::vector<quint64>& candidate, const std::vector<quint64>& current) {
    const std::size_t length = std::max(candidate.size(), current.size());
    for (std::size_t index = 0; index < length; ++index) {
        const quint64 offered = index < candidate.size() ? candidate[index] : 0;
        const quint64 running = index < current.size() ? current[index] : 0;
        if (offered != running)
            return offered > running;
    }
    return false;
}

void UpdateChecker::checkIfNeeded() {
    Q_ASSERT(scheduler_.isMainQueue());
    // With no stored time the last check counts as 1970, so the first call finds a check due.
    const double lastCheck = preferences_.doubleValue(QString(kLastCheckKey)).value_or(0);
    if (secondsSince1970(scheduler_.wallNow()) - lastCheck > kCheckInterval)
        check(false);
}

// Neither the interval nor a dismissed version holds a manual check back.
void UpdateChecker::checkNow() {
    Q_ASSERT(scheduler_.isMainQueue());
    check(true);
}

void UpdateChecker::dismiss() {
    Q_ASSERT(scheduler_.isMainQueue());
    // An automatic check that finds this same version again stays quiet; a different newer version
    // is announced as usual.
    if (latestVersion_)
        preferences_.setString(QString(kDismissedVersionKey), *latestVersion_);
    setState(CheckState::idle);
}

void UpdateChecker::check(bool manual) {
    if (manual)
        setState(CheckState::checking);
    // The feed itself comes over https from the trusted host, or not at all.
    if (!isTrusted(configuration_.versionURL.toString())) {
        failed(manual, QStringLiteral("the update feed's address is not the trusted https server"));
        return;
    }
    // A request made during a check joins it. The flag can only be raised: if the user asks while
    // an automatic check runs, its result is reported as a manual one, upToDate instead of idle.
    if (running_) {
        runningManual_ = runningManual_ || manual;
        return;
    }
    running_ = true;
    runningManual_ = manual;
    retry_.cancel();
    // Both callbacks below carry this number, so a late answer to an earlier check cannot end a
    // later one, even though running_ is true again.
    const quint64 generation = ++generation_;
    const auto timeoutMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(configuration_.timeout).count());
    // The feed only ever comes from the trusted host: a redirect elsewhere fails the check.
    task_ = session_.dataFromUrl(configuration_.versionURL,
                                 [self = QPointer(this), generation](const platform::net::DataResult& result) {
                                     if (self && self->running_ && generation == self->generation_)
                                         self->finish(result);
                                 },
                                 {timeoutMs, true, kMaxFeedBytes});
    // The session gets the same limit, but this timer ends the check even if the session stays
    // silent. It makes up a failed result, so a timeout takes the same path through finish as a
    // network error.
    timeout_ = scheduler_.postAfter(configuration_.timeout, [self = QPointer(this), generation] {
        if (!self || !self->running_ || generation != self->generation_)
            return;
        platform::net::DataResult timedOut;
        timedOut.networkError = QNetworkReply::TimeoutError;
        timedOut.error = QStringLiteral("no answer in time");
        self->finish(timedOut);
    });
}

namespace {

// Why a check that gave no usable feed failed, in words for the user.
QString failureReasonOf(const platform::net::DataResult& result) {
    // A server that answered says more than the transport's error for its status.
    if (result.httpStatus != 0 && result.httpStatus != 200)
        return QStringLiteral("the update server answered %1").arg(result.httpStatus);
    if (!result.error.isEmpty())
        return result.error;
    if (result.networkError != QNetworkReply::NoError)
        return QStringLiteral("the network failed");
    // Left for an answer that arrived in order but that readFeed refused, such as malformed JSON
    // or a link to another host.
    return QStringLiteral("the update server's answer is not a usable update feed");
}

} // namespace

// The two optionals tell three outcomes apart: an empty outer one is an unusable feed, an outer
// one holding an empty inner one is a good feed with nothing newer, and a full one is an offer.
std::optional<std::optional<UpdateChecker::Offer>>
UpdateChecker::readFeed(const platform::net::DataResult& result) const {
    if (!result.error.isEmpty() || result.networkError != QNetworkReply::NoError || result.httpStatus != 200)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(result.body);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject feed = document.object();
    const QJsonValue version = feed.value(QStringLiteral("version"));
    const QJsonValue url = feed.value(QStringLiteral("url"));
    const QJsonValue notes = feed.value(QStringLiteral("notes"));
    // Notes may be missing or null, but a value of another type, such as a number, refuses the
    // whole feed.
    if (!version.isString() || !url.isString() || !(notes.isString() || notes.isNull() || notes.isUndefined()))
        return std::nullopt;
    const auto offered = versionNumbers(version.toString());
    if (!offered)
        return std::nullopt;
    // A running version that cannot be read counts as 0, so an offered 0.1 is newer and an offered
    // 0.0 is not.
    const std::vector<quint64> running =
        versionNumbers(configuration_.runningVersion).value_or(std::vector<quint64>{0});
    // The empty inner optional is spelled out because std::nullopt would empty the outer one and
    // turn "nothing newer" into a failure.
    if (!isNewer(*offered, running))
        return std::optional<Offer>();
    Offer offer{version.toString(), url.toString(),
                notes.isString() ? std::optional<QString>(notes.toString()) : std::nullopt};
    // Every address an offer names must be on the trusted host.
    if (!isTrusted(offer.url) || (offer.notes && !isTrusted(*offer.notes)))
        return std::nullopt;
    return std::optional<Offer>(std::move(offer));
}

bool UpdateChecker::isTrusted(const QString& address) const {
    // Strict parsing refuses a malformed address instead of repairing it. The host must then match
    // exactly, so a subdomain of the trusted host is refused too.
    const QUrl url(address, QUrl::StrictMode);
    // Over https only: the host's name says nothing of what a plain or local address delivers.
    return url.isValid() && url.scheme() == QStringLiteral("https") && !url.host().isEmpty() &&
           url.host() == configuration_.trustedHost;
}

void UpdateChecker::finish(const platform::net::DataResult& result) {
    // The run is closed before its result is handled: the signals emitted below may lead straight
    // to another checkNow, which must find running_ false to start afresh. An answer that comes
    // out of the cancel calls is ignored for the same reason.
    const bool manual = runningManual_;
    running_ = false;
    runningManual_ = false;
    timeout_.cancel();
    task_.cancel();
    task_ = {};

    const auto feed = readFeed(result);
    if (!feed) {
        failed(manual, failureReasonOf(result));
        return;
    }
    // An automatic check that finds the dismissed version takes neither branch and leaves the
    // state alone, but still counts as a success.
    const std::optional<Offer>& offer = *feed;
    if (!offer) {
        clearOffer();
        setState(manual ? CheckState::upToDate : CheckState::idle);
    } else if (manual ||
               preferences_.stringValue(QString(kDismissedVersionKey)).value_or(QString()) != offer->version) {
        publish(*offer);
        postUpdateNotification(*offer);
    }
    succeeded();
}

void UpdateChecker::failed(bool manual, const QString& reason) {
    if (manual) {
        // Stored before the state changes, because readers fetch the reason on stateChanged.
        failureReason_ = reason;
        setState(CheckState::failed);
        return;
    }
    retry_.cancel();
    retry_ = scheduler_.postAfter(nextRetry_, [self = QPointer(this)] {
        if (self)
            self->check(false);
    });
    // Doubled after it was used: following a success, the waits are kFirstRetry, twice that, four
    // times that, and so on up to kLongestRetry.
    nextRetry_ = std::min(nextRetry_ * 2, kLongestRetry);
}

// Reached for any readable feed, with or without an offer. It ends the retries, resets their delay
// and starts the interval that checkIfNeeded measures.
void UpdateChecker::succeeded() {
    retry_.cancel();
    nextRetry_ = kFirstRetry;
    preferences_.setDouble(QString(kLastCheckKey), secondsSince1970(scheduler_.wallNow()));
}

void UpdateChecker::publish(const Offer& offer) {
    // Compared before the fields are overwritten, and signalled after all three are set, so a
    // listener never sees a new version with an old address.
    const bool versionChanged = latestVersion_ != offer.version;
    latestVersion_ = offer.version;
    downloadURL_ = offer.url;
    notesURL_ = offer.notes;
    if (versionChanged)
        emit latestVersionChanged();
    // Set directly because setState is silent when the state stays the same; an offer of the same
    // version with a new address must still be signalled.
    state_ = CheckState::available;
    emit stateChanged();
}

void UpdateChecker::clearOffer() {
    const bool versionChanged = latestVersion_.has_value();
    latestVersion_.reset();
    downloadURL_.reset();
    notesURL_.reset();
    if (versionChanged)
        emit latestVersionChanged();
}

void UpdateChecker::setState(CheckState state) {
    // The reason belongs to the failed state alone, so it is cleared even when the state does not
    // change and no signal follows.
    if (state != CheckState::failed)
        failureReason_.clear();
    if (state_ == state)
        return;
    state_ = state;
    emit stateChanged();
}

void UpdateChecker::postUpdateNotification(const Offer& offer) {
    platform::notifications::Request request;
    // The version is part of the identifier, so finding 1.4.0 twice gives the same identifier and
    // 1.5.0 gets its own.
    request.identifier = QStringLiteral("app.brenmoralix.update.") + offer.version;
    request.content.title = QStringLiteral("Brenmoralix %1 is available").arg(offer.version);
    request.content.body = QStringLiteral("A new version is ready. Click to download.");
    request.content.defaultSound = true;
    // The address travels with the notice, so whatever handles the click can read it from there.
    request.content.userInfo.insert(QStringLiteral("downloadURL"), offer.url);
    // A refused notice (notifications not allowed) changes nothing: the offer is published already.
    notifications_.add(request, [](const QString&) {});
}
