// Installs one staging tree for the killed-install test: CopyFolderTree(argv[1], argv[2]). It prints
// "installing" once the first file is in place, so that the test kills it in the middle of the work.
#include "install/copy_folder_tree.h"

#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: install_tree_child <staging folder> <installation folder>\n", stderr);
        return 2;
    }
    au::InstallReport report;
    bool announced = false;
    report.onInstalled = [&announced](const QString&) {
        if (!announced) {
            announced = true;
            std::fputs("installing\n", stdout);
            std::fflush(stdout);
        }
    };
    au::CopyFolderTree(QFile::decodeName(argv[1]), QFile::decodeName(argv[2]), &report);
    return report.complete() ? 0 : 1;
}
