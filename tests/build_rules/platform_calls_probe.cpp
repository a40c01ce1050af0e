// What the platform gate (scripts/check-platform-calls) must find, and what it must leave alone. Never
// built: platform_gate_test.py runs the gate over this file and compares its findings, line by line,
// with the "finds:" notes (a line without one must have no finding). The notes are comments, which the
// gate does not read.
#include "linux/fs.h" // finds: the header <linux/fs.h>
#include "platform/folder.h"

#include <QFile>

#include <fcntl.h>      // finds: the header <fcntl.h>
#include <netinet/in.h> // finds: the header <netinet/in.h>
#include <sys/stat.h>   // finds: the header <sys/stat.h>

#include <csignal> // finds: the header <csignal>
// #include <unistd.h>
/* #include <pwd.h> */

namespace probe {

bool fsync(int fd);             // a function of ours that has a system call's name
const QFile& openat(int where); // one returning a reference

void calls(QFile& file, const au::platform::Folder& folder, int fd)
{
    const int opened = ::open("x", 0);  // finds: the call ::open
    static_cast<void>(::close(opened)); // finds: the call ::close
    fsync(fd);                          // finds: the call fsync()
    if (fstat(fd, nullptr) != 0) {      // finds: the call fstat()
        return;
    }
    auto remover = &::unlink;      // finds: the call ::unlink
    static_cast<void>(getuid());   // finds: the call getuid()
    static_cast<void>(!isatty(0)); // finds: the call isatty()
    static_cast<void>(file.open(QIODevice::ReadOnly));
    file.close();
    static_cast<void>(folder.remove("a"));
    static_cast<void>(au::platform::Folder::isBeneath("a"));
    static_cast<void>(std::remove("scratch"));
    static_cast<void>(QFile::remove(QStringLiteral("a")));
    const char* text = "::unlink(x) and rename(2), O_RDONLY";
    const char quote = '(';
    const int million = 1'000'000;
    const char* raw = R"(::open(x) mode_t)";
}

long processId()
{
    return getpid(); // finds: the call getpid()
}

void typesAndConstants()
{
    mode_t mode = 0644;                          // finds: the type mode_t
    uid_t user = 0;                              // finds: the type uid_t
    struct stat status {};                       // finds: the type struct stat
    const int flags = O_RDONLY | O_NOFOLLOW;     // finds: the constant O_RDONLY; the constant O_NOFOLLOW
    const bool folder = S_ISDIR(status.st_mode); // finds: the constant S_ISDIR
    const int at = AT_SYMLINK_NOFOLLOW;          // finds: the constant AT_SYMLINK_NOFOLLOW
    const int signal = SIGTERM;                  // finds: the constant SIGTERM
    const int kSignedName = 1;
}

} // namespace probe
