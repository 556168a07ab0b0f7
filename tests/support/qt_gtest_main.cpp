// main() for tests that drive the Qt event loop: the tests run inside a QCoreApplication.
#include <gtest/gtest.h>
#include <QCoreApplication>

#include "support/deferred_deletes.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new lumavine::test::DeferredDeletes);
    return RUN_ALL_TESTS();
}
