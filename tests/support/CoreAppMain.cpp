// gtest entry point with a Qt application object, so that the test's main thread is the window
// thread and messages from workers have an event loop to go to.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
