// main() for tests that open windows: the tests run inside a QGuiApplication (ctest sets the
// offscreen platform).
#include <gtest/gtest.h>
#include <QGuiApplication>

namespace {

// Deletes what a test handed to deleteLater outside any event loop, such as a relay client's
// connections with the network thread of each. The tests turn the loop with processEvents, which
// never delivers such deletions, and a network thread left running to the end of the process raced
// the destruction of the program's statics.
class DeferredDeletes : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new DeferredDeletes);
    return RUN_ALL_TESTS();
}
