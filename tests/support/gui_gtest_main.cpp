// main() for tests that open windows: the tests run inside a QGuiApplication (ctest sets the
// offscreen platform).
#include <gtest/gtest.h>
#include <QGuiApplication>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
