// The Qt Quick Tests of the screens: every tst_*.qml file of this folder, run offscreen on the
// software renderer. Each test gets the context property `harness`:
//
//     property var ctx: harness.makeContext("en", "warm")     // a fresh context, fake engine
//     ctx.engine.update({ready: true}); ctx.engine.calls; ctx.engine.resolve(0, value)
//     const screen = createTemporaryObject(homeComponent, root, {ctx: ctx})
//
// Contexts live until the run ends (a handful per test file).
#include "quick_main.h"

#include <QtQuickTest>

QUICK_TEST_MAIN_WITH_SETUP(ui_quick_test, lumavine::test::QuickSetup)
