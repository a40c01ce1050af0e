#include "harness/ci_skips.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// The FTP client and the servers of the harness wait on Qt's event dispatcher, which needs an
// application object on the test thread.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    au::test::failSkipsUnderCi();
    return RUN_ALL_TESTS();
}
