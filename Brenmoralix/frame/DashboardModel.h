#pragma once

#include "Brenmoralix/frame/PageViewModel.h"
#include "Brenmoralix/frame/Theme.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <vector>

namespace platform {
class Preferences;
}

// The dashboard's pages, one per tag; `none` is the placeholder shown for no tag or a tag no page has.
namespace DashboardPages {
Q_NAMESPACE
QML_NAMED_ELEMENT(DashboardPage)
enum class DashboardPage {
    none,
    overview,
    health,
    thermal,
    settings,
    notifications,
    ecosystem,
    powerFlow,
    calibration,
    scheduler,
    automation
};
Q_ENUM_NS(DashboardPage)
} // namespace DashboardPages
using DashboardPages::DashboardPage;

// One entry of the sidebar: where it stands, how it looks, the tag that selects it, its page and
// the page's view (its QML file in the module, empty while the page is not in the application).
struct SidebarEntry {
    QString section;
    QString title;
    QString icon;
    QColor color;
    QString tag;
    DashboardPage page;
    QString view;
};

namespace dashboard {

inline constexpr QLatin1StringView kSidebarExpandedKey{"bx.sidebarExpanded"};
inline constexpr QLatin1StringView kNavigateNotice{"app.brenmoralix.navigate"};
inline constexpr int kCollapsedWidth = 52;
inline constexpr int kExpandedWidth = 280;

// The sidebar's entries in their order, in three sections: the one table of the dashboard's pages.
const std::vector<SidebarEntry>& sidebarEntries();
// The entry of a tag: exact, case-sensitive; none for no tag or an unknown one.
const SidebarEntry* entryFor(const std::optional<QString>& tag);
// The page for a tag; no tag or an unknown one is the placeholder.
DashboardPage pageFor(const std::optional<QString>& tag);
// The tag a navigate notice carries: its user info's "tab" when that is a string; nothing otherwise.
std::optional<QString> navigateTab(const QVariant& userInfo);
// The version the update banner offers: only while a newer version is available and named.
std::optional<QString> offeredVersion(bool updateAvailable, const std::optional<QString>& latestVersion);
QString bannerText(const QString& version);
QString bannerAccessibleName(const QString& version);
// An address the banner may open: it parses as a URL and its scheme is https; nothing otherwise.
std::optional<QUrl> openableAddress(const std::optional<QString>& address);
QString expandButtonTooltip(bool expanded);

} // namespace dashboard

// The state of the dashboard window's update banner, as the update checker publishes it.
struct DashboardInputs {
    bool updateAvailable = false;
    std::optional<QString> latestVersion;
    std::optional<QString> downloadURL;
    std::optional<QString> notesURL;
    bool operator==(const DashboardInputs&) const = default;
};

// The dashboard window's view model: the page on show, the sidebar's expanded form (kept in the
// preferences) and the update banner. Main thread only.
class DashboardModel final : public PageViewModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the application")
    Q_PROPERTY(QString selectedTab READ selectedTabText NOTIFY changed)
    Q_PROPERTY(bool hasSelectedTab READ hasSelectedTab NOTIFY changed)
    Q_PROPERTY(DashboardPages::DashboardPage page READ page NOTIFY changed)
    Q_PROPERTY(bool showsPlaceholder READ showsPlaceholder NOTIFY changed)
    // The selected page's view in the module (as a path below it); empty while it has none.
    Q_PROPERTY(QString pageView READ pageView NOTIFY changed)
    Q_PROPERTY(bool sidebarExpanded READ sidebarExpanded NOTIFY changed)
    Q_PROPERTY(int sidebarWidth READ sidebarWidth NOTIFY changed)
    Q_PROPERTY(QString expandButtonTooltip READ expandButtonTooltip NOTIFY changed)
    Q_PROPERTY(QVariantList sidebarSections READ sidebarSections CONSTANT)
    Q_PROPERTY(QVariantList appearanceOptions READ appearanceOptions CONSTANT)
    Q_PROPERTY(bool bannerVisible READ bannerVisible NOTIFY changed)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY changed)
    Q_PROPERTY(QString bannerAccessibleName READ bannerAccessibleName NOTIFY changed)
    Q_PROPERTY(bool bannerHasNotes READ bannerHasNotes NOTIFY changed)
    Q_PROPERTY(QString placeholderText READ placeholderText CONSTANT)

public:
    using Inputs = DashboardInputs;
    using OpenURL = std::function<void(const QUrl&)>;

    DashboardModel(platform::Preferences& preferences, OpenURL openURL, QObject* parent = nullptr);

    const Inputs& inputs() const { return inputs_.value(); }
    void setInputs(const Inputs& inputs) { inputs_.set(inputs); }

    const std::optional<QString>& selectedTab() const { return selectedTab_; }
    QString selectedTabText() const { return selectedTab_.value_or(QString()); }
    bool hasSelectedTab() const { return selectedTab_.has_value(); }
    DashboardPage page() const { return dashboard::pageFor(selectedTab_); }
    // The page the user sees: the selected one while the dashboard is on screen, else none.
    DashboardPage shownPage() const { return onScreen_ ? page() : DashboardPage::none; }
    bool showsPlaceholder() const { return page() == DashboardPage::none; }
    QString pageView() const;
    bool sidebarExpanded() const { return sidebarExpanded_; }
    int sidebarWidth() const { return sidebarExpanded_ ? dashboard::kExpandedWidth : dashboard::kCollapsedWidth; }
    QString expandButtonTooltip() const { return dashboard::expandButtonTooltip(sidebarExpanded_); }
    QVariantList sidebarSections() const;
    // The appearance buttons in their order (themeModeOptions()).
    QVariantList appearanceOptions() const { return themeModeOptions(); }
    bool bannerVisible() const { return offered().has_value(); }
    QString bannerText() const;
    QString bannerAccessibleName() const;
    bool bannerHasNotes() const { return inputs().notesURL.has_value(); }
    QString placeholderText() const { return tr("Select an item to view insights"); }

    // A sidebar entry pressed.
    Q_INVOKABLE void select(const QString& tag);
    Q_INVOKABLE void toggleSidebar();
    // The navigate notice: switches the page when it carries a string "tab", and only while the
    // dashboard is on screen.
    Q_INVOKABLE void navigate(const QVariant& userInfo);
    // The dashboard came on screen (starting on the overview) or left it.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared();
    // The banner's buttons.
    Q_INVOKABLE void download() const;
    Q_INVOKABLE void openNotes() const;
    Q_INVOKABLE void dismissUpdate();

signals:
    // The banner's dismiss button: the update checker records the version as dismissed.
    void dismissRequested();
    // shownPage() changed; announced before changed(), so that what feeds the page that comes on
    // screen has done so before its view is built.
    void shownPageChanged();

private:
    // Makes a change of what the dashboard shows, announcing a change of the shown page first.
    template <class Change> void changeShown(Change change);
    std::optional<QString> offered() const {
        return dashboard::offeredVersion(inputs().updateAvailable, inputs().latestVersion);
    }
    void open(const std::optional<QString>& address) const;

    platform::Preferences& preferences_;
    const OpenURL openURL_;
    std::optional<QString> selectedTab_ = QStringLiteral("Overview");
    bool sidebarExpanded_ = true;
    bool onScreen_ = false;
    PageInputs<Inputs> inputs_{*this};
};

// Tells each of the dashboard's page models whether it is on screen: the shown page's models are,
// every other page's are not (all of them while the dashboard is closed). A page model that
// belongs to no page here is left as it is. Main thread only.
class DashboardPagesOnScreen final : public QObject {
public:
    struct Entry {
        DashboardPage page;
        PageViewModel* model;
    };
    DashboardPagesOnScreen(const DashboardModel& dashboard, std::vector<Entry> entries, QObject* parent = nullptr);

private:
    void update();

    const DashboardModel& dashboard_;
    const std::vector<Entry> entries_;
};

// The application-wide navigate notice: any view posts a page's tag; the dashboard on screen follows.
// QML reads it as the singleton NavigateNotice. Main thread only.
class NavigateNotice final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    static NavigateNotice& instance();
    static NavigateNotice* create(class QQmlEngine*, class QJSEngine*);

    // The user info is a map whose "tab" is the tag. Taken as a map so that the object a view posts
    // arrives as one: as a plain variant it would arrive wrapped as a script value, which no reader
    // of the notice takes for a map.
    Q_INVOKABLE void post(const QVariantMap& userInfo) { emit posted(userInfo); }

signals:
    void posted(const QVariant& userInfo);

private:
    NavigateNotice() = default;
};
