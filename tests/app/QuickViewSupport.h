#pragma once

#include "Brenmoralix/frame/Theme.h"

#include <QAccessible>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGNode>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTest>

#include <QImage>

#include <algorithm>
#include <functional>
#include <map>

// What the tests that draw a view share: where its images go and how an item is found.
namespace testsupport {

// The folder the drawn images are saved in, beside the build so CI keeps them.
inline QString artifactsDir() {
    const QString dir = qEnvironmentVariable("BRX_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/test-artifacts");
    QDir().mkpath(dir);
    return dir;
}

// Lets the layout, the canvases and the animations settle; bounded, no timing is asserted.
inline void settle() {
    for (int frame = 0; frame < 40; ++frame)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// An item's bounds in its window's coordinates.
inline QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Searches the visual tree: repeated items have no object parent to find them by.
inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// Every item named `name` under `root`, in the visual tree's order.
inline void collectNamed(QQuickItem* root, const QString& name, QList<QQuickItem*>& found) {
    if (root->objectName() == name)
        found.append(root);
    for (QQuickItem* child : root->childItems())
        collectNamed(child, name, found);
}

// The texts that are drawn: visible, with some opacity and something to say.
inline void collectTexts(QQuickItem* root, QList<QQuickItem*>& texts) {
    if (!root->isVisible() || root->opacity() <= 0.01)
        return;
    if (root->inherits("QQuickText") && !root->property("text").toString().trimmed().isEmpty())
        texts.append(root);
    for (QQuickItem* child : root->childItems())
        collectTexts(child, texts);
}

inline bool isAncestor(const QQuickItem* ancestor, const QQuickItem* item) {
    for (const QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
        if (up == ancestor)
            return true;
    }
    return false;
}

// The texts within `page` that are cut off (elided, or reaching past the page's right edge) or that
// overlap another. Empty when all is well.
inline QStringList textProblems(QQuickItem* page) {
    QList<QQuickItem*> texts;
    collectTexts(page, texts);
    const QRectF pageRect = sceneRect(page);
    QStringList problems;
    for (QQuickItem* text : texts) {
        const QString what = text->property("text").toString().left(40);
        if (text->property("truncated").toBool())
            problems << QStringLiteral("cut off: ") + what;
        // A text that does not wrap draws its whole line whatever its width.
        const bool wraps = text->property("wrapMode").toInt() != 0;
        const double overflow = wraps ? 0.0 : std::max(0.0, text->implicitWidth() - text->width());
        const QRectF drawn = sceneRect(text).adjusted(0, 0, overflow, 0);
        if (drawn.right() > pageRect.right() + 1)
            problems << QStringLiteral("past the edge: ") + what;
    }
    for (qsizetype i = 0; i < texts.size(); ++i) {
        for (qsizetype j = i + 1; j < texts.size(); ++j) {
            if (isAncestor(texts[i], texts[j]) || isAncestor(texts[j], texts[i]))
                continue;
            const QRectF overlap = sceneRect(texts[i]).intersected(sceneRect(texts[j]));
            if (overlap.width() > 1 && overlap.height() > 1)
                problems << QStringLiteral("overlap: ") + texts[i]->property("text").toString().left(30) +
                                QStringLiteral(" / ") + texts[j]->property("text").toString().left(30);
        }
    }
    return problems;
}

// A left click at `scenePoint`, delivered to the window as the platform delivers one. (QTest's mouse
// functions expect a QApplication where Qt Widgets is linked; the view tests run a QGuiApplication.)
inline void click(QQuickWindow& window, QPointF scenePoint) {
    const QPointF global = window.mapToGlobal(scenePoint);
    QMouseEvent press(QEvent::MouseButtonPress, scenePoint, scenePoint, global, Qt::LeftButton, Qt::LeftButton, {});
    QGuiApplication::sendEvent(&window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, scenePoint, scenePoint, global, Qt::LeftButton, Qt::NoButton, {});
    QGuiApplication::sendEvent(&window, &release);
}

// A key pressed and released over `window`, through the platform's key path (shortcut overrides
// first) with the text QTest gives the key. (QTest's own key functions reach the application object
// as a QApplication where Qt Widgets is linked, which the view tests' QGuiApplication is not.)
inline void keyClick(QWindow& window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    const char ascii = QTest::keyToAscii(key);
    const QString text = ascii ? QString(QChar::fromLatin1(ascii)) : QString();
    const QPointer<QWindow> alive(&window);
    qt_handleKeyEvent(&window, QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::processEvents();
    // The press may have closed the window.
    if (!alive)
        return;
    qt_handleKeyEvent(&window, QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::processEvents();
}

// Whether an item is one of the controls a user operates (buttons, switches, sliders, fields,
// pickers), as opposed to text, shapes and layouts.
inline bool isControl(const QQuickItem* item) {
    for (const char* kind : {"QQuickAbstractButton", "QQuickSlider", "QQuickRangeSlider", "QQuickComboBox",
                             "QQuickSpinBox", "QQuickTextField", "QQuickTextArea", "QQuickDial", "QQuickTumbler"}) {
        if (item->inherits(kind))
            return true;
    }
    return false;
}

inline void collectControls(QQuickItem* root, QList<QQuickItem*>& controls) {
    if (!root->isVisible() || !root->isEnabled())
        return;
    if (isControl(root))
        controls.append(root);
    for (QQuickItem* child : root->childItems())
        collectControls(child, controls);
}

inline QString describe(const QQuickItem* item) {
    return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : item->objectName();
}

// What a screen reader and a keyboard user would miss in the window as it shows now: every visible,
// enabled control that has no accessible name or role, or that Tab never reaches. Empty when all
// is well.
inline QStringList accessibilityProblems(QQuickWindow& window) {
    // The controls fill in their accessible names only while assistive technology is active.
    QAccessible::setActive(true);
    QList<QQuickItem*> controls;
    collectControls(window.contentItem(), controls);
    QSet<QQuickItem*> reachable;
    QQuickItem* start = window.contentItem();
    for (QQuickItem* item = start->nextItemInFocusChain(true); item && !reachable.contains(item);
         item = item->nextItemInFocusChain(true))
        reachable.insert(item);
    QStringList problems;
    for (QQuickItem* control : controls) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
        if (!accessible || accessible->text(QAccessible::Name).trimmed().isEmpty())
            problems.append(describe(control) + QStringLiteral(": no accessible name"));
        else if (accessible->role() == QAccessible::NoRole || accessible->role() == QAccessible::Client)
            problems.append(describe(control) + QStringLiteral(": no accessible role"));
        if (!reachable.contains(control))
            problems.append(describe(control) + QStringLiteral(": not reachable by Tab"));
    }
    if (controls.isEmpty())
        problems.append(QStringLiteral("no controls found"));
    return problems;
}

// The commonest colour drawn within `area` (scene coordinates) of `image`: the face of what is there.
inline QColor commonestColour(const QImage& image, const QRectF& area) {
    const QRect pixels = QRectF(area.topLeft() * image.devicePixelRatio(), area.size() * image.devicePixelRatio())
                             .toAlignedRect()
                             .intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000];
    QColor face;
    int most = 0;
    for (const auto& [rgb, count] : counts)
        if (count > most) {
            most = count;
            face = QColor::fromRgb(rgb);
        }
    return face;
}

// Whether `item` is a text that says something in words (not a symbol), drawn whole.
inline bool isDrawnWords(QQuickItem* item) {
    const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextInput");
    return isText && !item->property("text").toString().trimmed().isEmpty() &&
           item->property("font").value<QFont>().family() != KXTheme::instance().symbolFamily();
}

// The scene area of the selected words of a text input, where they are drawn in the selected text's
// colour on the selection's; empty when nothing is selected.
inline QRectF selectionArea(QQuickItem* item) {
    if (!item->inherits("QQuickTextInput") || item->property("selectedText").toString().isEmpty())
        return {};
    QRectF first;
    QRectF last;
    QMetaObject::invokeMethod(item, "positionToRectangle", Q_RETURN_ARG(QRectF, first),
                              Q_ARG(int, item->property("selectionStart").toInt()));
    QMetaObject::invokeMethod(item, "positionToRectangle", Q_RETURN_ARG(QRectF, last),
                              Q_ARG(int, item->property("selectionEnd").toInt()));
    // The rectangles are the text's, within the input's padding; a pixel in from each edge, where the
    // selection blends with the field.
    const QPointF padding(item->property("leftPadding").toReal(), item->property("topPadding").toReal());
    return item->mapRectToScene(QRectF(first.topLeft() + padding, last.bottomLeft() + padding).adjusted(1, 1, -1, -1));
}

// How a text drawn in `image` reads on the face behind it: the face is the commonest colour of the
// text's area, its ink the colour there that stands out most from that face. A text input with words
// selected is judged on its selection. Empty when it reads at the AA level for text, 4.5:1, or when
// it is not wholly within `viewport` (scene coordinates), where `judged` stays false.
inline QString textContrastProblem(const QImage& image, QQuickItem* item, const QRectF& viewport, bool* judged) {
    *judged = false;
    // The ink's bounds: a text laid out wider than its words is mostly face.
    const qreal inkWidth = std::min(item->width(), item->property("contentWidth").toReal() > 0
                                                       ? item->property("contentWidth").toReal() + 2
                                                       : item->width());
    QRectF area = sceneRect(item);
    if (const QRectF selected = selectionArea(item); !selected.isEmpty())
        area = selected;
    else if (item->property("horizontalAlignment").toInt() & Qt::AlignHCenter)
        area = QRectF(area.center().x() - inkWidth / 2, area.top(), inkWidth, area.height());
    else if (!(item->property("horizontalAlignment").toInt() & Qt::AlignRight))
        area.setWidth(inkWidth);
    if (!viewport.contains(area))
        return {};
    *judged = true;
    const QColor face = commonestColour(image, area);
    const QRect pixels = QRectF(area.topLeft() * image.devicePixelRatio(), area.size() * image.devicePixelRatio())
                             .toAlignedRect()
                             .intersected(image.rect());
    double best = 1;
    QColor ink = face;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) {
            const QColor colour = QColor::fromRgb(image.pixel(x, y) | 0xff000000);
            const double ratio = KXTheme::contrastRatio(face, colour);
            if (ratio > best) {
                best = ratio;
                ink = colour;
            }
        }
    if (best >= 4.5)
        return {};
    return QStringLiteral("\"%1\": %2 on %3, %4:1")
        .arg(item->property("text").toString().trimmed().left(30), ink.name(), face.name())
        .arg(best, 0, 'f', 2);
}

// The words drawn on the controls within `root` (their labels and field texts, not their symbols)
// that read below the AA level for text, 4.5:1, on the face drawn behind them (textContrastProblem).
// Only texts wholly within `viewport` (scene coordinates) are judged; `judged` counts them. Empty
// when all is well.
inline QStringList lowContrastControlTexts(const QImage& image, QQuickItem* root, const QRectF& viewport,
                                           int* judged = nullptr) {
    QList<QQuickItem*> controls;
    collectControls(root, controls);
    QSet<QQuickItem*> seen;
    QStringList problems;
    const std::function<void(QQuickItem*, QQuickItem*)> judge = [&](QQuickItem* control, QQuickItem* item) {
        if (!item->isVisible() || item->opacity() < 0.99)
            return;
        if (isDrawnWords(item) && !seen.contains(item)) {
            seen.insert(item);
            bool wasJudged = false;
            const QString problem = textContrastProblem(image, item, viewport, &wasJudged);
            if (judged && wasJudged)
                ++*judged;
            if (!problem.isEmpty())
                problems.append(describe(control) + QLatin1Char(' ') + problem);
        }
        for (QQuickItem* child : item->childItems())
            judge(control, child);
    };
    // The innermost control first: a text inside a control inside another is the inner one's.
    std::reverse(controls.begin(), controls.end());
    for (QQuickItem* control : controls)
        judge(control, control);
    return problems;
}

// Every text drawn within `root`, in a control or not, that reads below 4.5:1 on its face
// (textContrastProblem); `judged` counts the texts judged. Empty when all is well.
inline QStringList lowContrastTexts(const QImage& image, QQuickItem* root, const QRectF& viewport,
                                    int* judged = nullptr) {
    QStringList problems;
    const std::function<void(QQuickItem*)> judge = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() < 0.99)
            return;
        if (isDrawnWords(item)) {
            bool wasJudged = false;
            const QString problem = textContrastProblem(image, item, viewport, &wasJudged);
            if (judged && wasJudged)
                ++*judged;
            if (!problem.isEmpty())
                problems.append(problem);
        }
        for (QQuickItem* child : item->childItems())
            judge(child);
    };
    judge(root);
    return problems;
}

// Moves the keyboard focus on as the Tab key does.
inline void pressTab(QQuickWindow& window) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QGuiApplication::sendEvent(&window, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
    QGuiApplication::sendEvent(&window, &release);
}

// Tabs once round the window and calls `visit` with each control the focus lands on, while it holds
// the focus. Bounded by the number of items, so a focus chain that never closes still ends.
template <typename Visit> inline int tabThroughControls(QQuickWindow& window, Visit visit) {
    // The keyboard reaches the controls of the active window. A window shown a moment before may be
    // activated only now, on a loaded machine, and its activation hands the focus again for no key:
    // a control the first Tab reached would then no longer show its ring.
    (void)QTest::qWaitFor([&window] { return window.isActive(); }, 20000);
    QList<QQuickItem*> all;
    collectControls(window.contentItem(), all);
    QSet<QQuickItem*> seen;
    int visited = 0;
    for (int step = 0; step < 4 * (all.size() + 4); ++step) {
        pressTab(window);
        settle();
        QQuickItem* focused = window.activeFocusItem();
        if (!focused || seen.contains(focused))
            break;
        seen.insert(focused);
        if (isControl(focused)) {
            visit(focused);
            ++visited;
        }
    }
    return visited;
}

// Each control the keyboard reaches draws its focus ring while it holds the focus; the names of the
// ones that do not. Empty when all is well.
inline QStringList controlsWithoutFocusRing(QQuickWindow& window) {
    QStringList missing;
    const int visited = tabThroughControls(window, [&](QQuickItem* control) {
        QQuickItem* ring = findItem(control, QStringLiteral("focusRing"));
        if (!ring || !ring->isVisible())
            missing.append(describe(control));
    });
    if (visited == 0)
        missing.append(QStringLiteral("Tab reached no control"));
    return missing;
}

// What the renderer walks at each frame: the window's scene-graph nodes and its items. The software
// renderer visits every node of the window at every frame, whatever changed, so the count is what a
// frame of a view at rest costs.
struct SceneSize {
    int nodes = 0;
    int items = 0;
    int visibleItems = 0;
};

inline int countNodes(const QSGNode* node) {
    int count = 1;
    for (const QSGNode* child = node->firstChild(); child; child = child->nextSibling())
        count += countNodes(child);
    return count;
}

inline void countItems(const QQuickItem* item, bool shown, SceneSize& size) {
    ++size.items;
    if (shown && item->isVisible())
        ++size.visibleItems;
    for (const QQuickItem* child : item->childItems())
        countItems(child, shown && item->isVisible(), size);
}

// An item that draws nothing and stays out of the count, whose node leads up to the window's root
// node (the window gives no other public way to it).
class RootNodeProbe : public QQuickItem {
public:
    explicit RootNodeProbe(QQuickItem* parent) : QQuickItem(parent) {
        setFlag(ItemHasContents);
        update();
    }
    // Null until the probe has been drawn once.
    const QSGNode* paintNode() const { return node; }

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override {
        node = old ? old : new QSGNode;
        return node;
    }

private:
    QSGNode* node = nullptr;
};

// The nodes and items of `window` as its next frame draws them.
inline SceneSize sceneSize(QQuickWindow& window) {
    SceneSize size;
    countItems(window.contentItem(), true, size);
    auto* probe = new RootNodeProbe(window.contentItem());
    if (QTest::qWaitFor([probe] { return probe->paintNode() != nullptr; }, 10000)) {
        const QSGNode* probeNode = probe->paintNode();
        const QSGNode* root = probeNode;
        while (root->parent())
            root = root->parent();
        // The probe's own item node and the node under it are not the window's.
        size.nodes = countNodes(root) - countNodes(probeNode->parent());
    }
    delete probe;
    return size;
}

} // namespace testsupport
