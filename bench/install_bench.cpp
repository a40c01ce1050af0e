// Runs the install step alone over an installation folder whose staging tree Update/ is ready, so that
// the benchmark can time it against rsync without a download in front of it.

#include "common/user_prompts.h"
#include "install/install_step.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

// Nobody sits in front of a benchmark: a question is declined and a message goes to the error stream,
// where the driver finds it if the install failed.
class StderrPrompts final : public au::UserPrompts {
public:
    bool confirm(const QString& question) override
    {
        QTextStream(stderr) << question << " -> no\n";
        return false;
    }
    void message(const QString& text) override { QTextStream(stderr) << text << '\n'; }
    void failure(const QString& text) override { QTextStream(stderr) << text << '\n'; }
};

} // namespace

int main(int argc, char** argv)
{
    const QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        std::fputs("usage: autoupdate-install-bench <installation folder holding Update/>\n", stderr);
        return 64;
    }
    StderrPrompts prompts;
    au::InstallStep::Hooks hooks;
    hooks.prompts = &prompts;
    hooks.requestQuit = [] {};
    hooks.launch = false;
    au::InstallStep step(arguments[1], hooks);
    const bool installed = step.InstallUpdate(true);
    const au::InstallReport& report = step.report();
    QTextStream(stdout) << "installed " << report.installed().size() << " files, " << report.problems().size()
                        << " problems\n";
    return installed ? 0 : 2;
}
