// A test-event listener for the test programs' main(): after each test it deletes what the test
// handed to deleteLater outside any event loop, such as a relay client's connections with the
// network thread of each. The tests turn the loop with processEvents, which never delivers such
// deletions, and a network thread left running to the end of the process raced the destruction of
// the program's statics.
//
//     ::testing::UnitTest::GetInstance()->listeners().Append(new test::DeferredDeletes);
#pragma once

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEvent>

namespace lumavine::test {

class DeferredDeletes : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& /*test*/) override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

}  // namespace lumavine::test
