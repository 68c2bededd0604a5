#include "Brenmoralix/frame/DashboardModel.h"

#include "Brenmoralix/frame/SystemColors.h"
#include "Brenmoralix/frame/Theme.h"

#include "platform/prefs/Preferences.h"

#include <QQmlEngine>
#include <QThread>
#include <QVariantMap>

#include <utility>

namespace dashboard {

const std::vector<SidebarEntry>& sidebarEntries() {
    // One row per page; a page is added by adding its row. The colours are the system's standard
    // named colours, and the theme's accent for the settings page. A page whose view is not yet in
    // the application has no view and shows a marked placeholder.
    static const std::vector<SidebarEntry> entries{
        {QStringLiteral("Intelligence"),
         QStringLiteral("Overview"),
         QStringLiteral("chart.bar.fill"),
         systemColors::blue(),
         QStringLiteral("Overview"),
         DashboardPage::overview,
         {}},
        {QStringLiteral("Intelligence"),
         QStringLiteral("Health Trends"),
         QStringLiteral("bolt.heart.fill"),
         systemColors::red(),
         QStringLiteral("Health"),
         DashboardPage::health,
         {}},
        {QStringLiteral("Intelligence"),
         QStringLiteral("Thermal History"),
         QStringLiteral("thermometer"),
         systemColors::orange(),
         QStringLiteral("Thermal"),
         DashboardPage::thermal,
         {}},
        {QStringLiteral("Intelligence"),
         QStringLiteral("Ecosystem Sync"),
         QStringLiteral("iphone.radiowaves.left.and.right"),
         systemColors::purple(),
         QStringLiteral("Ecosystem"),
         DashboardPage::ecosystem,
         {}},
        {QStringLiteral("Tools"),
         QStringLiteral("Power Flow"),
         QStringLiteral("bolt.horizontal.fill"),
         systemColors::cyan(),
         QStringLiteral("PowerFlow"),
         DashboardPage::powerFlow,
         {}},
        {QStringLiteral("Tools"),
         QStringLiteral("Calibration"),
         QStringLiteral("arrow.triangle.2.circlepath"),
         systemColors::purple(),
         QStringLiteral("Calibration"),
         DashboardPage::calibration,
         {}},
        {QStringLiteral("Tools"),
         QStringLiteral("Scheduler"),
         QStringLiteral("calendar.badge.clock"),
         systemColors::green(),
         QStringLiteral("Scheduler"),
         DashboardPage::scheduler,
         {}},
        {QStringLiteral("Tools"),
         QStringLiteral("Automation"),
         QStringLiteral("wand.and.stars"),
         systemColors::teal(),
         QStringLiteral("Automation"),
         DashboardPage::automation,
         {}},
        {QStringLiteral("Settings"), QStringLiteral("Thresholds"), QStringLiteral("slider.horizontal.3"),
         KXTheme::instance().accent(), QStringLiteral("Settings"), DashboardPage::settings,
         QStringLiteral("frame/SettingsView.qml")},
        {QStringLiteral("Settings"),
         QStringLiteral("Notifications"),
         QStringLiteral("bell.badge.fill"),
         systemColors::yellow(),
         QStringLiteral("Notifications"),
         DashboardPage::notifications,
         {}},
    };
    return entries;
}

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

std::optional<QString> navigateTab(const QVariant& userInfo) {
    if (userInfo.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap info = userInfo.toMap();
    const auto tab = info.constFind(QStringLiteral("tab"));
    if (tab == info.cend() || tab->typeId() != QMetaType::QString)
        return std::nullopt;
    return tab->toString();
}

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

DashboardModel::DashboardModel(platform::Preferences& preferences, OpenURL openURL, QObject* parent)
    : PageViewModel(parent), preferences_(preferences), openURL_(std::move(openURL)),
      sidebarExpanded_(preferences.boolValue(dashboard::kSidebarExpandedKey).value_or(true)) {
    connect(&NavigateNotice::instance(), &NavigateNotice::posted, this, &DashboardModel::navigate);
}

QVariantList DashboardModel::sidebarSections() const {
    QVariantList sections;
    QVariantMap section;
    QVariantList items;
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

void DashboardModel::select(const QString& tag) {
    checkQueue();
    if (selectedTab_ == tag)
        return;
    selectedTab_ = tag;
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
    onScreen_ = true;
    selectedTab_ = QStringLiteral("Overview");
    emit changed();
}

void DashboardModel::disappeared() {
    checkQueue();
    onScreen_ = false;
}

void DashboardModel::download() const {
    open(inputs().downloadURL);
}

void DashboardModel::openNotes() const {
    open(inputs().notesURL);
}

void DashboardModel::dismissUpdate() {
    checkQueue();
    emit dismissRequested();
}

void DashboardModel::open(const std::optional<QString>& address) const {
    checkQueue();
    if (const auto url = dashboard::openableAddress(address); url && openURL_)
        openURL_(*url);
}

void DashboardModel::checkQueue() const {
    Q_ASSERT(QThread::currentThread() == thread());
}

NavigateNotice& NavigateNotice::instance() {
    static NavigateNotice* notice = new NavigateNotice; // lives as long as the process; QML never owns it
    return *notice;
}

NavigateNotice* NavigateNotice::create(QQmlEngine*, QJSEngine*) {
    NavigateNotice* notice = &instance();
    QQmlEngine::setObjectOwnership(notice, QQmlEngine::CppOwnership);
    return notice;
}
