/*
 * Stores the borrowed pieces as plain pointers and announces the one value with a change signal,
 * the cover, only when it really differs, so that writing the same value again wakes no binding.
 */
#include "app/ui/screen_context.h"

namespace lumavine {

ScreenContext::ScreenContext(ChatEngineAdapter* engine, AppLanguage* language,
                             AppAppearance* appearance, RouteStack* routes, SnackBarQueue* snacks,
                             DesktopInterfaceSettings* desktop, QObject* parent)
    : QObject(parent),
      engine_(engine),
      language_(language),
      appearance_(appearance),
      routes_(routes),
      snacks_(snacks),
      desktop_(desktop) {}

void ScreenContext::setCovered(bool covered) {
    if (covered_ == covered) return;
    covered_ = covered;
    emit coveredChanged();
}

}  // namespace lumavine
