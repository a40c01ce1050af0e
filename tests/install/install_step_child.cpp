// Runs the install step of one installation folder for the tests that kill it or run it as another
// user: InstallStep(argv[1]).InstallUpdate(), without starting the product. It prints "start" just
// before the install begins, and exits with 0 when the update was recorded, 1 when it was not.
#include "common/user_prompts.h"
#include "install/install_step.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

class SilentPrompts final : public au::UserPrompts {
public:
    bool confirm(const QString&) override { return false; }
    void message(const QString&) override {}
    void failure(const QString&) override {}
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: install_step_child <installation folder>\n", stderr);
        return 2;
    }
    const QCoreApplication app(argc, argv);
    SilentPrompts prompts;
    au::InstallStep::Hooks hooks;
    hooks.prompts = &prompts;
    hooks.requestQuit = [] {};
    hooks.launch = false;
    au::InstallStep step(QFile::decodeName(argv[1]), hooks);
    std::fputs("start\n", stdout);
    std::fflush(stdout);
    return step.InstallUpdate(true) ? 0 : 1;
}
