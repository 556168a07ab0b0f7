#include "support/screen_harness.h"

#include <QtQuickTest/quicktest.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QSGRendererInterface>
#include <QStyleHints>
#include <QTest>
#include <cstdio>
#include <vector>

#include "app/ui/app_theme.h"
#include "support/async_test_support.h"

#ifndef LUMAVINE_SCREENSHOT_DIR_DEFAULT
#define LUMAVINE_SCREENSHOT_DIR_DEFAULT "screenshots"
#endif

namespace lumavine::test {
namespace {

DesktopInterfaceSettings::Reader noDesktop() {
    return [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
}

bool isDataItem(const QObject* item) {
    return item->objectName().startsWith(QStringLiteral("data"));
}

// The text items of Qt Quick by their class; their "text" and, for two of them, "textFormat".
bool isTextItem(const QObject* item, bool* hasFormat) {
    const QMetaObject* meta = item->metaObject();
    for (; meta != nullptr; meta = meta->superClass()) {
        const QByteArray name = meta->className();
        if (name == "QQuickText" || name == "QQuickTextEdit") {
            *hasFormat = true;
            return true;
        }
        if (name == "QQuickTextInput") {
            *hasFormat = false;
            return true;
        }
    }
    return false;
}

void collectProblems(const QQuickItem* item, bool english, QStringList& problems) {
    if (!item->isVisible() || item->opacity() <= 0.0) return;
    bool hasFormat = false;
    if (isTextItem(item, &hasFormat)) {
        const QString text = item->property("text").toString();
        const QString who = item->objectName().isEmpty()
                                ? QString::fromLatin1(item->metaObject()->className())
                                : item->objectName();
        if (isDataItem(item)) {
            // Text.PlainText is 0 for Text and TextEdit alike.
            if (hasFormat && item->property("textFormat").toInt() != 0) {
                problems << QStringLiteral("data not plain: %1: %2").arg(who, text);
            }
        } else if (english && containsCjk(text)) {
            problems << QStringLiteral("chinese in english: %1: %2").arg(who, text);
        }
    }
    for (const QQuickItem* child : item->childItems()) collectProblems(child, english, problems);
}

QString nameOf(const QQuickItem* item) {
    return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                        : item->objectName();
}

QString describe(const QQuickItem* item, const QRectF& rect) {
    QString text = nameOf(item);
    const QString shown = item->property("text").toString();
    if (!shown.isEmpty()) text += QStringLiteral(": ") + shown.left(40);
    return QStringLiteral("%1 (%2,%3 %4x%5)")
        .arg(text)
        .arg(rect.x(), 0, 'f', 0)
        .arg(rect.y(), 0, 'f', 0)
        .arg(rect.width(), 0, 'f', 0)
        .arg(rect.height(), 0, 'f', 0);
}

bool inherits(const QObject* item, const char* className) {
    for (const QMetaObject* meta = item->metaObject(); meta != nullptr; meta = meta->superClass()) {
        if (qstrcmp(meta->className(), className) == 0) return true;
    }
    return false;
}

// The item's box, widened for a text by the lines it paints past its box (a line that neither
// wraps nor elides runs over the box's edge, on the side its alignment gives).
QRectF paintedBox(const QQuickItem* item) {
    QRectF box(0, 0, item->width(), item->height());
    bool hasFormat = false;
    if (!isTextItem(item, &hasFormat)) return box;
    const double painted = item->property("contentWidth").toDouble();
    const QVariant elide = item->property("elide");
    if (painted <= box.width() || (elide.isValid() && elide.toInt() != Qt::ElideNone)) return box;
    const int align = item->property("effectiveHorizontalAlignment").toInt();
    const double over = painted - box.width();
    if (align & Qt::AlignRight) {
        box.setLeft(-over);
    } else if (align & Qt::AlignHCenter) {
        box.adjust(-over / 2, 0, over / 2, 0);
    } else {
        box.setRight(painted);
    }
    return box;
}

// A control: something the pointer or the keyboard acts on, or a text field.
bool isControl(const QQuickItem* item) {
    if (inherits(item, "QQuickFlickable")) return false;
    return (item->acceptedMouseButtons() & Qt::LeftButton) != 0 || item->activeFocusOnTab() ||
           inherits(item, "QQuickTextInput") || inherits(item, "QQuickTextEdit");
}

// The item's QML type ("HomeAppBar" for "HomeAppBar_QMLTYPE_12"), or its class.
QString typeName(const QQuickItem* item) {
    const QString name = QString::fromLatin1(item->metaObject()->className());
    const qsizetype mark = name.indexOf(QStringLiteral("_QML"));
    return mark < 0 ? name : name.left(mark);
}

struct LayoutWalk {
    QRectF window;
    bool measured = false;  // the window is wider than the measure
    const QStringList* wideItems = nullptr;
    QStringList* problems = nullptr;

    // `clip`: the part of the window the clipping items above `item` leave visible.
    void visit(const QQuickItem* item, QRectF clip, bool mayBeWide) const {
        if (!item->isVisible() || item->opacity() <= 0.0) return;
        if (wideItems->contains(item->objectName()) || wideItems->contains(typeName(item))) {
            mayBeWide = true;
        }
        const QRectF own = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        bool hasFormat = false;
        const bool text = isTextItem(item, &hasFormat);
        if (item->width() > 0 && item->height() > 0 &&
            (text || !item->childItems().isEmpty() || isControl(item) ||
             inherits(item, "QQuickImage") || inherits(item, "QQuickRectangle"))) {
            const QRectF shown = item->mapRectToScene(paintedBox(item)).intersected(clip);
            if (!shown.isEmpty() && !window.adjusted(-0.5, -0.5, 0.5, 0.5).contains(shown)) {
                *problems << QStringLiteral("outside the window: ") + describe(item, shown);
            }
            // A layer over the whole window (a scrim, the shield's input guard) is no content.
            const bool layer = own == window;
            if (measured && !mayBeWide && !layer && (text || isControl(item)) &&
                own.width() > AppTheme::kReadingWidth + 0.5 && !own.intersected(clip).isEmpty()) {
                *problems << QStringLiteral("wider than the measure: ") + describe(item, own);
            }
        }
        if (item->clip()) clip = clip.intersected(own);
        for (const QQuickItem* child : item->childItems()) visit(child, clip, mayBeWide);
    }
};

}  // namespace

bool containsCjk(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF) ||
            (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF)) {
            return true;
        }
    }
    return false;
}

ScreenBundle::ScreenBundle(const QString& language, const QString& palette,
                           const QString& firstPage, QObject* parent, ChatEngineAdapter* engine)
    : QObject(parent),
      language_(std::make_unique<AppLanguage>(folder_.path())),
      appearance_(std::make_unique<AppAppearance>(folder_.path())),
      routes_(firstPage),
      snacks_(clock_),
      desktop_(noDesktop(), QProcessEnvironment()),
      context_(engine != nullptr ? engine : &fake_, language_.get(), appearance_.get(), &routes_,
               &snacks_, &desktop_) {
    context_.setVoice(&voice_);
    desktop_.setReducedAnimations(true);
    desktop_.setTextScale(1.0);
    runToEnd(language_->select(language.toStdString()));
    runToEnd(appearance_->select(palette == QStringLiteral("black") ? AppPalette::black
                                                                    : AppPalette::warm));
}

ScreenBundle::~ScreenBundle() {
    language_->dispose();
    appearance_->dispose();
}

ScreenHarness::ScreenHarness(const QString& language, const QString& palette,
                             const QString& firstPage, ChatEngineAdapter* engine)
    : language_(language),
      palette_(palette),
      bundle_(language, palette, firstPage, nullptr, engine) {
    // The same pixels on every run: the software renderer, no cursor blinking, one scale.
    static const bool software = [] {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return true;
    }();
    (void)software;
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    engine_.addImportPath(QStringLiteral("qrc:/"));
    // A screen that logs a QML warning fails its test.
    reportQmlWarnings(
        [](const QString& message) { ADD_FAILURE() << "QML warning: " << message.toStdString(); });
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(kWidth, kHeight);
    window_->show();
}

ScreenHarness::~ScreenHarness() {
    delete root_.data();
    window_.reset();
}

QQuickItem* ScreenHarness::load(const QString& type, const QVariantMap& properties, QSize size) {
    return loadUrl(QUrl(QStringLiteral("qrc:/Lumavine/App/%1.qml").arg(type)), properties, size);
}

QQuickItem* ScreenHarness::loadUrl(const QUrl& url, const QVariantMap& properties, QSize size) {
    delete root_.data();
    if (!size.isValid()) size = QSize(kWidth, kHeight);
    window_->resize(size);
    QQmlComponent component(&engine_, url);
    // Qt 6.4 crashes when a component with errors is created with initial properties.
    if (!component.isReady()) {
        ADD_FAILURE() << "cannot load " << url.toString().toStdString() << ": "
                      << component.errorString().toStdString();
        return nullptr;
    }
    QVariantMap initial = properties;
    initial.insert(QStringLiteral("ctx"), QVariant::fromValue(context()));
    QObject* made = component.createWithInitialProperties(initial);
    if (made == nullptr) {
        ADD_FAILURE() << "cannot create " << url.toString().toStdString() << ": "
                      << component.errorString().toStdString();
        return nullptr;
    }
    root_ = qobject_cast<QQuickItem*>(made);
    if (root_ == nullptr) {
        ADD_FAILURE() << url.toString().toStdString() << " is not an item";
        delete made;
        return nullptr;
    }
    root_->setParentItem(window_->contentItem());
    root_->setSize(QSizeF(size));
    settle();
    return root_;
}

namespace {

// Lays out every item below `item` that waits for its polish, parents first; true when one did.
bool polishWaiting(QQuickItem* item) {
    bool polished = false;
    if (QQuickTest::qIsPolishScheduled(item)) {
        item->ensurePolished();
        polished = true;
    }
    for (QQuickItem* child : item->childItems()) polished = polishWaiting(child) || polished;
    return polished;
}

}  // namespace

void ScreenHarness::settle() {
    // A positioner or layout places its children (and so takes its own height) when the window
    // polishes it with the next frame, and offscreen that frame comes at no fixed time: a bubble
    // that grows with a state change would be measured sometimes before and sometimes after. Lay
    // out what waits here instead. Bounded: a layout may give others something to wait for.
    for (int round = 0; round < 8; ++round) {
        drainPostedEvents();
        QCoreApplication::processEvents();
        drainPostedEvents();
        if (!window_ || !polishWaiting(window_->contentItem())) break;
    }
}

namespace {

QQuickItem* findVisible(QQuickItem* item, const QString& objectName) {
    if (!item->isVisible()) return nullptr;
    if (item->objectName() == objectName) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findVisible(child, objectName)) return found;
    }
    return nullptr;
}

}  // namespace

QQuickItem* ScreenHarness::item(const QString& objectName) const {
    return findVisible(window_->contentItem(), objectName);
}

QQuickItem* ScreenHarness::waitForItem(const QString& objectName, std::chrono::milliseconds limit) {
    runEventLoopUntil([&] { return item(objectName) != nullptr; }, limit);
    return item(objectName);
}

void ScreenHarness::activate() {
    // Keys go to the focused item of the active window only: with two harnesses, the one acted on
    // must be the active window.
    if (window_->isActive()) return;
    window_->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get(), 2000));
}

QPointF ScreenHarness::centreOf(QQuickItem* target) {
    // A positioner places its children when it is polished, at the next frame: until then a child
    // that came with a model change sits where it was made, over its neighbours. Lay out what is
    // waiting on the way down to the target, so that its place is the one the user sees.
    std::vector<QQuickItem*> path;
    for (QQuickItem* item = target; item != nullptr; item = item->parentItem()) {
        path.push_back(item);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (QQuickTest::qIsPolishScheduled(*it)) (*it)->ensurePolished();
    }
    return target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
}

void ScreenHarness::click(QQuickItem* target) {
    activate();
    const QPointF centre = centreOf(target);
    QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    settle();
}

void ScreenHarness::hover(QQuickItem* target) {
    activate();
    // From the window's corner first: a move to where the pointer already is (as with the
    // previous harness) is no move at all.
    QTest::mouseMove(window_.get(), QPoint(1, 1));
    QTest::mouseMove(window_.get(), centreOf(target).toPoint());
    settle();
}

void ScreenHarness::type(const QString& text) {
    activate();
    // Qt 6.4 types strings into widgets only: one key at a time for a window (Latin-1 text).
    for (const QChar c : text) QTest::keyClick(window_.get(), c.toLatin1());
    settle();
}

QImage ScreenHarness::shot(const QString& name) {
    settle();
    QImage image = window_->grabWindow();
    const QString file = QDir(screenshotFolder())
                             .filePath(QStringLiteral("%1-%2x%3-%4-%5.png")
                                           .arg(name)
                                           .arg(window_->width())
                                           .arg(window_->height())
                                           .arg(language_, palette_));
    EXPECT_TRUE(image.save(file)) << file.toStdString();
    return image;
}

QStringList ScreenHarness::layoutProblems(const QStringList& wideItems) const {
    QStringList problems;
    const QRectF window(QPointF(0, 0), QSizeF(window_->size()));
    LayoutWalk walk{window, window.width() > AppTheme::kReadingWidth, &wideItems, &problems};
    // An unbounded start: what the window does not show is the check itself.
    const QRectF everywhere(-1e6, -1e6, 2e6, 2e6);
    for (const QQuickItem* child : window_->contentItem()->childItems()) {
        walk.visit(child, everywhere, false);
    }
    return problems;
}

QStringList ScreenHarness::textProblems() const {
    QStringList problems;
    collectProblems(window_->contentItem(), language_ == QStringLiteral("en"), problems);
    return problems;
}

namespace {

QtMessageHandler previousHandler = nullptr;
void (*qmlWarningReport)(const QString&) = nullptr;

// What the QML engine logs as a warning: its messages carry the file (a qrc: or file: URL) or
// the "qml"/"js" category; console.log and other debug output do not count.
bool isQmlWarning(QtMsgType type, const QMessageLogContext& context) {
    if (type != QtWarningMsg && type != QtCriticalMsg) return false;
    const QLatin1StringView file(context.file != nullptr ? context.file : "");
    const QLatin1StringView category(context.category != nullptr ? context.category : "");
    return file.startsWith(QLatin1StringView("qrc:")) ||
           file.startsWith(QLatin1StringView("file:")) || category == QLatin1StringView("qml") ||
           category == QLatin1StringView("js");
}

void qmlWarningHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (qmlWarningReport != nullptr && isQmlWarning(type, context)) qmlWarningReport(message);
    if (previousHandler != nullptr) {
        previousHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

}  // namespace

void reportQmlWarnings(void (*report)(const QString& message)) {
    qmlWarningReport = report;
    const QtMessageHandler current = qInstallMessageHandler(qmlWarningHandler);
    if (current != qmlWarningHandler) previousHandler = current;
}

QString ScreenHarness::screenshotFolder() {
    QString folder = qEnvironmentVariable("LUMAVINE_SCREENSHOT_DIR");
    if (folder.isEmpty()) folder = QStringLiteral(LUMAVINE_SCREENSHOT_DIR_DEFAULT);
    QDir().mkpath(folder);
    return folder;
}

}  // namespace lumavine::test
