// The objects the Qt Quick Test runner of the screens hands to QML (see quick_main.cpp).
#pragma once

#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include "app/ui/license_registry.h"
#include "support/screen_harness.h"

namespace lumavine::test {

class QuickHarness : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // "zh" or "en", "warm" or "black"; `firstPage` is the navigator's first route.
    Q_INVOKABLE lumavine::ScreenContext* makeContext(
        const QString& language, const QString& palette,
        const QString& firstPage = QStringLiteral("HomeScreen")) {
        // Every test makes its context first, once the test log's handler is in place: from
        // then on a QML warning fails the test function that logged it.
        reportQmlWarnings(&failOnQmlWarning);
        auto* bundle = new ScreenBundle(language, palette, firstPage, this);
        QQmlEngine::setObjectOwnership(bundle->context(), QQmlEngine::CppOwnership);
        return bundle->context();
    }
    // Pushes a route as a flow does ("page", "dialog" or "sheet"); returns its id.
    Q_INVOKABLE qint64 push(lumavine::ScreenContext* context, const QString& page,
                            const QVariantMap& properties = {},
                            const QString& kind = QStringLiteral("page")) {
        const RouteStack::Kind routeKind =
            kind == QLatin1String("dialog")  ? RouteStack::Kind::Dialog
            : kind == QLatin1String("sheet") ? RouteStack::Kind::BottomSheet
                                             : RouteStack::Kind::Page;
        qint64 id = 0;
        (void)context->routes()->push(page, properties, routeKind, &id);
        return id;
    }
    // Pins the desktop's text size of a context (1 unless set).
    Q_INVOKABLE void setTextScale(lumavine::ScreenContext* context, double scale) {
        context->desktop()->setTextScale(scale);
    }
    // Pins whether the desktop asks for reduced animations (a context made here starts with
    // them reduced, which keeps screenshots still).
    Q_INVOKABLE void setReducedAnimations(lumavine::ScreenContext* context, bool reduced) {
        context->desktop()->setReducedAnimations(reduced);
    }
    static void failOnQmlWarning(const QString& message) {
        if (QTest::currentTestFunction() == nullptr) return;
        const QByteArray text = "QML warning: " + message.toUtf8();
        (void)QTest::qFail(text.constData(), __FILE__, __LINE__);
    }

    // The virtual clock of a context made here (snack bars run on it): advance(ms).
    Q_INVOKABLE void advance(lumavine::ScreenContext* context, int ms) {
        for (auto* bundle : findChildren<ScreenBundle*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (bundle->context() == context)
                bundle->clock().advance(std::chrono::milliseconds(ms));
        }
    }
};

class QuickSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable() {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        // What the app keeps below XDG_DATA_HOME (the recent emoji) goes to a folder of the run.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dataHome_.path().string()));
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        registerEmojiLicenses();  // as the app's entry point does, for the licence page
        engine->addImportPath(QStringLiteral("qrc:/"));
        engine->rootContext()->setContextProperty(QStringLiteral("harness"),
                                                  new QuickHarness(engine));
    }

private:
    TempDir dataHome_;
};

}  // namespace lumavine::test
