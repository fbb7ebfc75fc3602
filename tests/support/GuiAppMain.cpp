// gtest entry point for widget tests: a QApplication on the offscreen platform (unless the test
// run names another, e.g. xcb under Xvfb), with the skin's font aliases in force, so that the test
// thread is the window thread.
#include <gtest/gtest.h>

#include <QApplication>

#include "controls/FontAliases.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    tellaro::installFontAliases();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
