// main() for tests that open windows: the tests run inside a QGuiApplication (ctest sets the
// offscreen platform).
#include <gtest/gtest.h>
#include <QGuiApplication>

#include "support/deferred_deletes.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new lumavine::test::DeferredDeletes);
    return RUN_ALL_TESTS();
}
