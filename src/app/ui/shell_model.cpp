/*
 * Turns the adapter's state into the properties QML reads: each statusChanged copies it into a
 * plain ShellState, runs shellGate and replaces the stored result as a whole, so the gate's
 * getters agree with one another. Apart from that, it maps a page name to a QML file in the
 * resources.
 */
#include "app/ui/shell_model.h"

#include <QFile>
#include <QRegularExpression>

namespace lumavine {

namespace {

// Where the module "Lumavine.App" keeps its QML files.
constexpr const char* kModuleFolder = ":/Lumavine/App/";

}  // namespace

ShellModel::ShellModel(QObject* parent) : QObject(parent) {}

ShellState ShellModel::stateOf(const ChatEngineAdapter& engine) {
    ShellState s;
    s.ready = engine.ready();
    s.server = engine.server();
    s.displayName = engine.displayName();
    s.participationAllowed = engine.participationAllowed();
    s.viewingLocalHistory = engine.viewingLocalHistory();
    const QVariant block = engine.participationBlock();
    if (block.isValid() && !block.isNull()) {
        const QVariantMap map = block.toMap();
        // A key absent from the map reads as an empty message or as false, and shellGate takes a
        // block that is not recoverable as a required update.
        s.participationBlock =
            ParticipationBlockView{map.value(QStringLiteral("message")).toString(),
                                   map.value(QStringLiteral("recoverable")).toBool()};
    }
    s.policyChecking = engine.policyChecking();
    return s;
}

void ShellModel::setEngine(ChatEngineAdapter* engine) {
    if (engine_ == engine) return;
    // Without this the former adapter would go on triggering updates.
    if (engine_) disconnect(engine_, nullptr, this, nullptr);
    engine_ = engine;
    // The gate reads the status only.
    if (engine_) connect(engine_, &ChatEngineAdapter::statusChanged, this, &ShellModel::update);
    update();
}

void ShellModel::update() {
    gate_ = engine_ ? shellGate(stateOf(*engine_)) : std::nullopt;
    emit changed();
}

QUrl ShellModel::componentUrl(const QString& page) const {
    // A type name only: no folders, no dots.
    static const QRegularExpression typeName(QStringLiteral("^[A-Z][A-Za-z0-9_]*$"));
    if (!typeName.match(page).hasMatch()) return {};
    const QString path = QString::fromLatin1(kModuleFolder) + page + QStringLiteral(".qml");
    if (!QFile::exists(path)) return {};
    // QFile takes ":/Lumavine/App/LicensePage.qml", but a URL needs the scheme, giving
    // "qrc:/Lumavine/App/LicensePage.qml".
    return QUrl(QStringLiteral("qrc") + path);
}

}  // namespace lumavine
