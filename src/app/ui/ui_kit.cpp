#include "app/ui/ui_kit.h"

#include <QQmlEngine>

#include "app/ui/accessible_actions.h"
#include "app/ui/app_appearance.h"
#include "app/ui/app_language.h"
#include "app/ui/app_lifecycle_feed.h"
#include "app/ui/app_logo_item.h"
#include "app/ui/app_theme.h"
#include "app/ui/chat_engine_adapter.h"
#include "app/ui/chat_flow.h"
#include "app/ui/chat_list_follower.h"
#include "app/ui/chat_menu_flow.h"
#include "app/ui/chat_message_model.h"
#include "app/ui/desktop_interface_settings.h"
#include "app/ui/emoji_picture_item.h"
#include "app/ui/emoji_pictures.h"
#include "app/ui/home_flows.h"
#include "app/ui/join_flow.h"
#include "app/ui/license_registry.h"
#include "app/ui/motion.h"
#include "app/ui/privacy_shield_cover.h"
#include "app/ui/reaction_burst.h"
#include "app/ui/reaction_picker_model.h"
#include "app/ui/route_stack.h"
#include "app/ui/screen_context.h"
#include "app/ui/settings_flow.h"
#include "app/ui/shell_model.h"
#include "app/ui/snack_bar_queue.h"
#include "app/ui/upgrade_gate_flow.h"
#include "app/ui/user_characters.h"
#include "app/ui/voice_bubble.h"
#include "app/ui/voice_composer.h"
#include "app/ui/voice_devices.h"

namespace lumavine {
namespace {

constexpr const char* kUri = "Lumavine.Ui";

UserCharacters::EditValue editValue(const QVariantMap& map) {
    return UserCharacters::EditValue{map.value(QStringLiteral("text")).toString(),
                                     map.value(QStringLiteral("selectionStart")).toInt(),
                                     map.value(QStringLiteral("selectionEnd")).toInt()};
}

}  // namespace

void UiKit::registerQmlTypes() {
    static const bool registered = [] {
        qmlRegisterSingletonType<UiKit>(kUri, 1, 0, "UiKit",
                                        [](QQmlEngine*, QJSEngine*) -> QObject* {
                                            return new UiKit;  // the engine owns it
                                        });
        const QString madeInCpp = QStringLiteral("made by the app's root");
        qmlRegisterUncreatableType<RouteStack>(kUri, 1, 0, "RouteStack", madeInCpp);
        qmlRegisterUncreatableType<SnackBarQueue>(kUri, 1, 0, "SnackBarQueue", madeInCpp);
        qmlRegisterUncreatableType<DesktopInterfaceSettings>(kUri, 1, 0, "DesktopInterfaceSettings",
                                                             madeInCpp);
        qmlRegisterUncreatableType<AppAppearance>(kUri, 1, 0, "AppAppearance", madeInCpp);
        qmlRegisterUncreatableType<AppLanguage>(kUri, 1, 0, "AppLanguage", madeInCpp);
        qmlRegisterUncreatableType<ScreenContext>(kUri, 1, 0, "ScreenContext", madeInCpp);
        qmlRegisterUncreatableType<ChatEngineAdapter>(kUri, 1, 0, "ChatEngineAdapter", madeInCpp);
        qmlRegisterUncreatableType<EngineOperation>(kUri, 1, 0, "EngineOperation", madeInCpp);
        // The shell's pieces, made by its QML (a feed made in QML is fed with `report`).
        qmlRegisterType<ShellModel>(kUri, 1, 0, "ShellModel");
        qmlRegisterType<ChatMessageModel>(kUri, 1, 0, "ChatMessageModel");
        qmlRegisterType<ChatListFollower>(kUri, 1, 0, "ChatListFollower");
        qmlRegisterType<UpgradeGateFlow>(kUri, 1, 0, "UpgradeGateFlow");
        qmlRegisterType<PrivacyShieldCover>(kUri, 1, 0, "PrivacyShieldCover");
        qmlRegisterType<AppLifecycleFeed>(kUri, 1, 0, "AppLifecycleFeed");
        qmlRegisterType<HomeFlows>(kUri, 1, 0, "HomeFlows");
        qmlRegisterType<SettingsFlow>(kUri, 1, 0, "SettingsFlow");
        qmlRegisterType<JoinFlow>(kUri, 1, 0, "JoinFlow");
        qmlRegisterType<ChatFlow>(kUri, 1, 0, "ChatFlow");
        qmlRegisterType<ChatMenuFlow>(kUri, 1, 0, "ChatMenuFlow");
        qmlRegisterType<ChatSheetFlow>(kUri, 1, 0, "ChatSheetFlow");
        qmlRegisterType<LicenseList>(kUri, 1, 0, "LicenseList");
        qmlRegisterType<AppLogoItem>(kUri, 1, 0, "AppLogo");
        qmlRegisterType<EmojiPictureItem>(kUri, 1, 0, "EmojiPicture");
        // Named actions for assistive technology on a card.
        qmlRegisterType<AccessibleActions>(kUri, 1, 0, "AccessibleActions");
        // The reaction picker's list, the burst and the bubble's reaction motion.
        qmlRegisterUncreatableType<EmojiRecents>(kUri, 1, 0, "EmojiRecents", madeInCpp);
        qmlRegisterType<ReactionPickerModel>(kUri, 1, 0, "ReactionPickerModel");
        qmlRegisterType<ReactionBurstItem>(kUri, 1, 0, "ReactionBurstItem");
        qmlRegisterType<ReactionMotion>(kUri, 1, 0, "ReactionMotion");
        // The voice composer and the voice bubble, over the app's voice devices.
        qmlRegisterUncreatableType<VoiceDevices>(kUri, 1, 0, "VoiceDevices", madeInCpp);
        qmlRegisterType<VoiceComposer>(kUri, 1, 0, "VoiceComposer");
        qmlRegisterType<VoiceBubble>(kUri, 1, 0, "VoiceBubble");
        return true;
    }();
    (void)registered;
}

AppTheme UiKit::theme(const QString& palette) const {
    return appTheme(paletteFromName(palette.toStdString()).value_or(AppPalette::warm));
}

QVariantList UiKit::bezier(const QString& name) const {
    return Motion::bezierByName(name);
}

int UiKit::countCharacters(const QString& text) const {
    return UserCharacters::count(text);
}

QString UiKit::truncateCharacters(const QString& text, int max) const {
    return UserCharacters::truncate(text, max);
}

QString UiKit::firstCharacter(const QString& text) const {
    return UserCharacters::first(text);
}

QVariantMap UiKit::limitEdit(const QVariantMap& before, const QVariantMap& after, int max) const {
    const auto limited = UserCharacters::limitEdit(editValue(before), editValue(after), max);
    return {{QStringLiteral("text"), limited.text},
            {QStringLiteral("selectionStart"), limited.selectionStart},
            {QStringLiteral("selectionEnd"), limited.selectionEnd}};
}

}  // namespace lumavine

namespace lumavine {

QString UiKit::emojiName(const QString& emoji, bool english) const {
    return ReactionPickerModel::emojiName(emoji, english);
}

QUrl UiKit::emojiPicture(const QString& emoji) const {
    return EmojiPictures::pictureUrl(emoji);
}

}  // namespace lumavine
