// How every screen picks the texts it shows, in the language of its context (`ctx`):
//
//     function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
//     text: AppLanguageContext.appText(ctx, engine.error)
//
// `tr` is for a pair of literals written in a screen; `appText` for a Chinese text the logic
// produced (status, error, notice), which always goes through the system-text translation, in
// Chinese too: a renamed text is replaced in both languages. Both read the language's `isEnglish`,
// so that a binding that shows their result is evaluated again when the language changes.
pragma Singleton
import QtQml

QtObject {
    function tr(ctx, chinese, english) {
        return ctx.language.isEnglish ? english : chinese
    }
    function appText(ctx, text) {
        const language = ctx.language
        void language.isEnglish
        return language.appText(text)
    }
}
