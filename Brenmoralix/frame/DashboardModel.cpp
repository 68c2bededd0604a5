/*
 * Holds the table of the dashboard's pages and the model that picks one of them. A tag from the
 * sidebar or from a navigate notice becomes the selection, and the page and its view are looked up
 * from that tag each time they are read. What is shown depends on both the selection and whether
 * the dashboard is on screen; when it changes, the page models are switched off and on before the
 * window's own properties are announced. The update banner is worked out from the inputs alone.
 */
#include "Brenmoralix/frame/DashboardModel.h"

#include "Brenmoralix/frame/SystemColors.h"
#include "Brenmoralix/frame/Theme.h"

#include "platform/prefs/Preferences.h"

#include <QQmlEngine>
#include <QVariantMap>

#include <utility>

namespace dashboard {

using namespace Qt::Literals::StringLiterals;

// The table is built on the first call and kept for the rest of the process, so colours, the
// theme's accent among them, are read once. Rows of one section must stand together, since
// sidebarSections() starts a new group wherever the section's name changes.
const std::vector<SidebarEntry>& sidebarEntries() {
    // One row per page; a page is added by adding its row. The colours are the system's standard
    // named colours, and the theme's accent for the settings page. A page whose view is not yet in
    // the application has no view and shows a marked placeholder.
    // clang-format off
    static const std::vector<SidebarEntry> entries{
        // section        title                 icon                                   colour                        tag                 page                          view
        {u"Intelligence"_s, u"Overview"_s,        u"chart.bar.fill"_s,                   systemColors::blue(),         u"Overview"_s,      DashboardPage::overview,      {}},
        {u"Intelligence"_s, u"Health Trends"_s,   u"bolt.heart.fill"_s,                  systemColors::red(),          u"Health"_s,        DashboardPage::health,        {}},
        {u"Intelligence"_s, u"Thermal History"_s, u"thermometer"_s,                      systemColors::orange(),       u"Thermal"_s,       DashboardPage::thermal,       {}},
        {u"Intelligence"_s, u"Ecosystem Sync"_s,  u"iphone.radiowaves.left.and.right"_s, systemColors::purple(),       u"Ecosystem"_s,     DashboardPage::ecosystem,     u"pages/insight/EcosystemView.qml"_s},
        {u"Tools"_s,        u"Power Flow"_s,      u"bolt.horizontal.fill"_s,             systemColors::cyan(),         u"PowerFlow"_s,     DashboardPage::powerFlow,     {}},
        {u"Tools"_s,        u"Calibration"_s,     u"arrow.triangle.2.circlepath"_s,      systemColors::purple(),       u"Calibration"_s,   DashboardPage::calibration,   u"pages/control/CalibrationView.qml"_s},
        {u"Tools"_s,        u"Scheduler"_s,       u"calendar.badge.clock"_s,             systemColors::green(),        u"Scheduler"_s,     DashboardPage::scheduler,     u"pages/control/SchedulerView.qml"_s},
        {u"Tools"_s,        u"Automation"_s,      u"wand.and.stars"_s,                   systemColors::teal(),         u"Automation"_s,    DashboardPage::automation,    u"pages/control/AutomationView.qml"_s},
        {u"Settings"_s,     u"Thresholds"_s,      u"slider.horizontal.3"_s,              KXTheme::instance().accent(), u"Settings"_s,      DashboardPage::settings,      u"frame/SettingsView.qml"_s},
        {u"Settings"_s,     u"Notifications"_s,   u"bell.badge.fill"_s,                  systemColors::yellow(),       u"Notifications"_s, DashboardPage::notifications, {}},
    };
    // clang-format on
    return entries;
}

// The pointer leads into the static table, so it stays valid and must not be deleted. Callers have
// to handle null, which stands for both no tag and an unknown one.
const SidebarEntry* entryFor(const std::optional<QString>& tag) {
    if (!tag)
        return nullptr;
    for (const SidebarEntry& entry : sidebarEntries()) {
        if (entry.tag == *tag)
            return &entry;
    }
    return nullptr;
}

DashboardPage pageFor(const std::optional<QString>& tag) {
    const SidebarEntry* entry = entryFor(tag);
    return entry ? entry->page : DashboardPage::none;
}

// The types are compared exactly and nothing is converted: a "tab" holding the number 3 is
// ignored, not read as the text "3".
std::optional<QString> navigateTab(const QVariant& userInfo) {
    if (userInfo.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap info = userInfo.toMap();
    const auto tab = info.constFind(QStringLiteral("tab"));
    if (tab == info.cend() || tab->typeId() != QMetaType::QString)
        return std::nullopt;
    return tab->toString();
}

// An available update without a version name offers nothing, which also keeps the banner hidden,
// since bannerVisible() asks for this value.
std::optional<QString> offeredVersion(bool updateAvailable, const std::optional<QString>& latestVersion) {
    if (!updateAvailable)
        return std::nullopt;
    return latestVersion;
}

QString bannerText(const QString& version) {
    return QStringLiteral("Brenmoralix ") + version + " is available";
}

QString bannerAccessibleName(const QString& version) {
    return bannerText(version) + QStringLiteral(". Download.");
}

std::optional<QUrl> openableAddress(const std::optional<QString>& address) {
    if (!address)
        return std::nullopt;
    const QUrl url(*address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QString expandButtonTooltip(bool expanded) {
    return expanded ? QStringLiteral("Collapse Sidebar") : QStringLiteral("Expand Sidebar");
}

} // namespace dashboard

// The sidebar starts expanded when the preferences hold no value for it. Notices are received from
// construction on, but navigate() drops them until appeared() has run.
DashboardModel::DashboardModel(platform::Preferences& preferences, OpenURL openURL, QObject* parent)
    : PageViewModel(parent), preferences_(preferences), openURL_(std::move(openURL)),
      sidebarExpanded_(preferences.boolValue(dashboard::kSidebarExpandedKey).value_or(true)) {
    connect(&NavigateNotice::instance(), &NavigateNotice::posted, this, &DashboardModel::navigate);
}

QVariantList DashboardModel::sidebarSections() const {
    QVariantList sections;
    QVariantMap section;
    QVariantList items;
    // Appends the group collected so far and empties the items for the next one. With no items it
    // does nothing, which covers the first row, where no group has been started.
    const auto close = [&] {
        if (items.isEmpty())
            return;
        section.insert(QStringLiteral("items"), items);
        sections.append(section);
        items.clear();
    };
    for (const SidebarEntry& entry : dashboard::sidebarEntries()) {
        if (section.value(QStringLiteral("title")).toString() != entry.section) {
            close();
            section = {{QStringLiteral("title"), entry.section}};
        }
        items.append(QVariantMap{{QStringLiteral("title"), entry.title},
                                 {QStringLiteral("icon"), entry.icon},
                                 {QStringLiteral("color"), entry.color},
                                 {QStringLiteral("tag"), entry.tag}});
    }
    // The loop closes a group only when the next one begins, so the last has to be closed here.
    // The present table gives groups of 4, 4 and 2 entries.
    close();
    return sections;
}

QString DashboardModel::pageView() const {
    const SidebarEntry* entry = dashboard::entryFor(selectedTab_);
    return entry ? entry->view : QString();
}

QString DashboardModel::bannerText() const {
    const auto version = offered();
    return version ? dashboard::bannerText(*version) : QString();
}

QString DashboardModel::bannerAccessibleName() const {
    const auto version = offered();
    return version ? dashboard::bannerAccessibleName(*version) : QString();
}

// Compares the shown page before and after the change, so a change that leaves it alone emits no
// shownPageChanged(). Callers emit changed() themselves, and only after this returns, to keep the
// order the header promises.
template <class Change> void DashboardModel::changeShown(Change change) {
    const DashboardPage shownBefore = shownPage();
    change();
    if (shownPage() != shownBefore)
        emit shownPageChanged();
}

// A tag no page has is accepted too: it becomes the selection and the placeholder is shown.
// Selecting the current tag again announces nothing.
void DashboardModel::select(const QString& tag) {
    checkQueue();
    if (selectedTab_ == tag)
        return;
    changeShown([&] { selectedTab_ = tag; });
    emit changed();
}

void DashboardModel::toggleSidebar() {
    checkQueue();
    sidebarExpanded_ = !sidebarExpanded_;
    preferences_.setBool(dashboard::kSidebarExpandedKey, sidebarExpanded_);
    emit changed();
}

void DashboardModel::navigate(const QVariant& userInfo) {
    checkQueue();
    if (!onScreen_)
        return;
    if (const auto tab = dashboard::navigateTab(userInfo))
        select(*tab);
}

void DashboardModel::appeared() {
    checkQueue();
    // Both values change in one step, so only the final page is announced. If the dashboard closed
    // on the scheduler, setting onScreen_ alone would first switch the scheduler's models on and
    // then off again.
    changeShown([this] {
        onScreen_ = true;
        selectedTab_ = QStringLiteral("Overview");
    });
    emit changed();
}

void DashboardModel::disappeared() {
    checkQueue();
    // The selection stays as it was, and no property bound to changed() depends on onScreen_, so
    // changed() is not emitted here.
    changeShown([this] { onScreen_ = false; });
}

void DashboardModel::download() const {
    open(inputs().downloadURL);
}

void DashboardModel::openNotes() const {
    open(inputs().notesURL);
}

// Only passes the request on; the banner stays until new inputs no longer offer the version.
void DashboardModel::dismissUpdate() {
    checkQueue();
    emit dismissRequested();
}

void DashboardModel::open(const std::optional<QString>& address) const {
    checkQueue();
    // An address that is absent or refused is dropped silently. openURL_ is tested because calling
    // an empty std::function throws.
    if (const auto url = dashboard::openableAddress(address); url && openURL_)
        openURL_(*url);
}

// The models are held as plain pointers and used at every change of page, so they must outlive
// this object, as must the dashboard.
DashboardPagesOnScreen::DashboardPagesOnScreen(const DashboardModel& dashboard, std::vector<Entry> entries,
                                               QObject* parent)
    : QObject(parent), dashboard_(dashboard), entries_(std::move(entries)) {
    connect(&dashboard, &DashboardModel::shownPageChanged, this, &DashboardPagesOnScreen::update);
    // The signal reports later changes only, so the models are given their first state here.
    update();
}

void DashboardPagesOnScreen::update() {
    const DashboardPage shown = dashboard_.shownPage();
    // The pages that leave are told first, then those that come.
    for (const Entry& entry : entries_) {
        if (entry.page != shown)
            entry.model->setOnScreen(false);
    }
    // Running after the first loop also keeps a model listed under two pages right: its entry for
    // the other page switches it off, then its entry for the shown page switches it on.
    for (const Entry& entry : entries_) {
        if (entry.page == shown)
            entry.model->setOnScreen(true);
    }
}

NavigateNotice& NavigateNotice::instance() {
    static NavigateNotice* notice = new NavigateNotice; // lives as long as the process; QML never owns it
    return *notice;
}

// The engine calls this to get the singleton. It receives the same object that C++ code uses, so
// ownership is fixed on the C++ side; otherwise an engine could delete it while others still use
// it.
NavigateNotice* NavigateNotice::create(QQmlEngine*, QJSEngine*) {
    NavigateNotice* notice = &instance();
    QQmlEngine::setObjectOwnership(notice, QQmlEngine::CppOwnership);
    return notice;
}
