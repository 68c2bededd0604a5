/*
 * Wires the parts of the cloud sync over one shared context and builds a text report on the state
 * of the cloud connection. The constructor either stops early without the container entitlement,
 * or clears the change token, opens the database when an opener is given, asks for the sync zone
 * and then checks the account. A diagnostics run reads the store into a Probe on the database
 * queue, and its answer turns that Probe into report lines. The report fields, the running flag
 * and the list of waiters belong to that run and change only between runDiagnostics and
 * finishDiagnostics.
 */
#include "core/sync/CloudKitManager.h"

using platform::cloud::AccountStatus;
using platform::cloud::Error;
using platform::cloud::Result;

const QString CloudKitManager::kDiagnosticReportKey = QStringLiteral("ck_diag_report");

namespace {

// What the diagnostics ask the database, one probe after another; each failure becomes its line.
struct Probe {
    // Each value is paired with its error, and one of the two must be set before the line
    // functions run: they read the error unchecked when the value is missing.
    std::optional<AccountStatus> account;
    std::optional<Error> accountError;
    std::optional<std::vector<platform::cloud::Zone>> zones;
    std::optional<Error> zonesError;
    std::optional<std::vector<platform::cloud::Subscription>> subscriptions;
    std::optional<Error> subscriptionsError;
};

// A failed read does not stop the ones after it, so one run can show a good account beside failed
// zones.
Probe probe(platform::cloud::RecordStore& store) {
    Probe probe;
    if (auto account = store.accountStatus(); account.ok())
        probe.account = account.value();
    else
        probe.accountError = account.error();
    if (auto zones = store.allZones(); zones.ok())
        probe.zones = zones.value();
    else
        probe.zonesError = zones.error();
    if (auto subscriptions = store.allSubscriptions(); subscriptions.ok())
        probe.subscriptions = subscriptions.value();
    else
        probe.subscriptionsError = subscriptions.error();
    return probe;
}

QString accountLine(const Probe& probe) {
    if (!probe.account)
        return QStringLiteral("account=ERROR ") + probe.accountError->description.left(80);
    // The number is the enum's value cast to int, so this legend has to be kept in step with
    // AccountStatus.
    return QStringLiteral("account=%1 (0=couldNotDetermine,1=available,2=restricted,3=noAccount,4=tempUnavailable)")
        .arg(int(*probe.account));
}

QString zonesLine(const Probe& probe) {
    if (!probe.zones)
        return QStringLiteral("zones=ERROR ") + probe.zonesError->description.left(80);
    QStringList names;
    // Stays false for an empty list as well as for one holding only the default zone; one zone of
    // another name is enough to turn it true.
    bool custom = false;
    for (const auto& zone : *probe.zones) {
        names.append(zone.name);
        custom = custom || zone.name != platform::cloud::kDefaultZone;
    }
    // Both texts go in with a single arg call, so a percent sign in a zone's name is not taken for
    // a place marker.
    return QStringLiteral("zones=[%1] customZone=%2")
        .arg(names.join(QStringLiteral(", ")),
             custom ? QStringLiteral("YES") : QStringLiteral("NO \u26A0\uFE0F push cannot fire on default zone"));
}

QString subscriptionsLine(const Probe& probe) {
    // The number is put in before the description, so that nothing in the free text is searched
    // for a marker afterwards.
    if (!probe.subscriptions)
        return QStringLiteral("subscriptions=ERROR code=%1 %2")
            .arg(probe.subscriptionsError->number())
            .arg(probe.subscriptionsError->description.left(80));
    QStringList entries;
    for (const auto& s : *probe.subscriptions) {
        // Every kind other than the two tested is shown as Query.
        const QString kind = s.kind == platform::cloud::SubscriptionKind::Database     ? QStringLiteral("DB")
                             : s.kind == platform::cloud::SubscriptionKind::RecordZone ? QStringLiteral("Zone")
                                                                                       : QStringLiteral("Query");
        // A database subscription "a" and a zone subscription "b" end up as subscriptions=[a[DB],
        // b[Zone]] count=2.
        entries.append(s.id + QLatin1Char('[') + kind + QLatin1Char(']'));
    }
    return QStringLiteral("subscriptions=[%1] count=%2").arg(entries.join(QStringLiteral(", "))).arg(entries.size());
}

} // namespace

// The parts are built in the order the header declares them, context first since the others hold
// on to it. The function given to fleet_ reads statusSave_, which is built after it, so it must
// not be called while fleet_ is being constructed.
CloudKitManager::CloudKitManager(Collaborators collaborators, QObject* parent)
    : QObject(parent), context_({collaborators.scheduler, std::move(collaborators.defaults), collaborators.keychain,
                                 std::move(collaborators.entitlements), std::move(collaborators.hostName)}),
      account_(context_),
      fleet_(context_, account_, collaborators.links.fleet, [this] { return statusSave_.isBackingOff(); }),
      statusSave_(context_, account_, fleet_), remoteControl_(context_, std::move(collaborators.commandChannels)),
      sharedKey_(context_, fleet_) {
    connect(&context_, &devicesync::CloudContext::diagnosticsChanged, this, &CloudKitManager::ckDiagnosticsChanged);
    if (!context_.hasContainerEntitlement()) {
        context_.log().info(QStringLiteral("CloudKit sync is disabled (no entitlement or Safe Mode)."));
        context_.setDiagnostics(QStringLiteral("DISABLED: enabled=true ent=false"));
        account_.disable();
        return;
    }
    // The cache of device states lives with the process and the change token said what that cache
    // already held: a token kept from an earlier run would leave out every device that has not
    // saved since, so each process starts with a full fetch.
    fleet_.forgetChangeToken();
    // With no opener neither the database nor the zone is asked for, but the account is still
    // refreshed below.
    if (collaborators.openStore) {
        // Once the zone is there the push is subscribed and the stale records pruned.
        context_.openDatabase(
            std::move(collaborators.openStore),
            [this] {
                fleet_.setupPushSubscription();
                statusSave_.pruneStaleRecords();
            },
            collaborators.startSpread);
        context_.createSyncZone();
    }
    context_.setDiagnostics(QStringLiteral("INIT: container OK, checking account..."));
    account_.publishSyncStatus();
    account_.refresh();
}

CloudKitManager::~CloudKitManager() {
    // The database goes first: the call it is running ends while the parts (and the log) still
    // exist, and the calls still queued never run. Answers already on their way to the main queue
    // find their part gone.
    context_.closeDatabase();
}

QString CloudKitManager::apsEnvironmentString() const {
    const std::optional<QVariantMap> entitlements = context_.entitlements();
    if (!entitlements)
        return QStringLiteral("unknown(noTask)");
    for (const char* key : {"com.apple.developer.aps-environment", "aps-environment"}) {
        const QVariant value = entitlements->value(QString::fromLatin1(key));
        // A missing key yields an invalid QVariant and fails this test, as does a value that is
        // not a string; the next key is then tried, and MISSING is the answer when neither holds a
        // string.
        if (value.typeId() == QMetaType::QString)
            return value.toString();
    }
    return QStringLiteral("MISSING");
}

QString CloudKitManager::diagnosticStatus() const {
    return QStringLiteral("enabled=true db=%1").arg(hasDatabase() ? QStringLiteral("true") : QStringLiteral("false"));
}

// Stores and announces the whole report after each added line, so a run that is cut short leaves
// the lines it reached.
void CloudKitManager::addReportLine(const QString& line) {
    reportLines_.append(line);
    diagnosticReport_ = reportLines_.join(QLatin1Char('\n'));
    if (context_.defaults())
        context_.defaults()->setString(kDiagnosticReportKey, diagnosticReport_);
    emit diagnosticReportChanged();
}

void CloudKitManager::finishDiagnostics() {
    diagnosticsRunning_ = false;
    // Copied because a waiter may start a new run, which clears reportLines_ while others still
    // wait for this report.
    const QString report = reportLines_.join(QLatin1Char('\n'));
    // The list is emptied before the calls: a waiter that calls runDiagnostics again joins the new
    // run's list, not the one being looped over.
    for (auto& waiter : std::exchange(diagnosticsWaiters_, {}))
        waiter(report);
}

// Without a database the completion is called before this returns; otherwise it is called later,
// with the database's answer.
void CloudKitManager::runDiagnostics(std::function<void(QString)> completion) {
    // One run at a time: a call during a run is answered with that run's report.
    if (completion)
        diagnosticsWaiters_.push_back(std::move(completion));
    if (diagnosticsRunning_)
        return;
    diagnosticsRunning_ = true;
    reportLines_.clear();
    addReportLine(QStringLiteral("=== Brenmoralix Sync Diagnostics (macOS) ==="));
    addReportLine(QStringLiteral("container=%1 enabled=true db=%2")
                      .arg(devicesync::CloudContext::kContainerIdentifier,
                           hasDatabase() ? QStringLiteral("true") : QStringLiteral("false")));
    addReportLine(QStringLiteral("apns-environment=") + apsEnvironmentString());
    if (!hasDatabase()) {
        addReportLine(QStringLiteral("RESULT: CloudKit unavailable — cannot probe further."));
        finishDiagnostics();
        return;
    }
    context_.onDatabase<Probe>(
        *this, [](platform::cloud::RecordStore& store) -> Result<Probe> { return probe(store); },
        [](CloudKitManager& self, Result<Probe> result) {
            // probe() keeps its failures inside the Probe, so a failed result means the reads gave
            // nothing at all. The one error is then copied into all three error fields, which the
            // line functions need.
            Probe found;
            if (result.ok())
                found = result.value();
            else
                found.accountError = found.zonesError = found.subscriptionsError = result.error();
            self.addReportLine(accountLine(found));
            self.addReportLine(zonesLine(found));
            self.addReportLine(subscriptionsLine(found));
            self.addReportLine(
                QStringLiteral("--- end ---  (next: run `apsctl status` in Terminal on Mac to confirm APNS env)"));
            self.finishDiagnostics();
        });
}
