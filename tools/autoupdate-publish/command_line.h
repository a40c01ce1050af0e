#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace au::publish {

// The exit status of a command line that does not fit the usage, as sysexits.h has it (EX_USAGE) and as
// the updater's own command line exits.
inline constexpr int kUsageExit = 64;

// A command line that does not fit the usage; the tool prints its text and the usage hint, and exits
// with kUsageExit.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const QString& text)
        : std::runtime_error(text.toStdString())
    {
    }
};

// One command with its options, as given. Option values and positional arguments keep the bytes of
// the command line, so that paths reach the file system unchanged.
struct CommandLine {
    std::string command;
    std::map<std::string, std::string> values;             // by the option's first spelling, e.g. "--from", "-p"
    std::map<std::string, std::vector<std::string>> lists; // options that may be given more than once
    std::set<std::string> flags;
    std::vector<std::string> positional;
    bool help = false;
    bool version = false;

    [[nodiscard]] std::optional<std::string> value(const std::string& option) const;
    [[nodiscard]] std::string required(const std::string& option) const;
    [[nodiscard]] bool flag(const std::string& option) const { return flags.contains(option); }
    [[nodiscard]] std::vector<std::string> list(const std::string& option) const;
};

// Reads argv after the program name. "--help" anywhere, or "help", asks for the usage; "--version"
// alone for the tool's version.
[[nodiscard]] CommandLine parseCommandLine(const std::vector<std::string>& arguments);

[[nodiscard]] QByteArray usageText();
[[nodiscard]] QByteArray versionText();

// A whole decimal number from 1 to 2147483647, the range of the product's version numbers.
[[nodiscard]] std::int32_t versionNumber(const std::string& option, const std::string& text);

// The expiry of a release statement, in seconds since the epoch: "<N>d" or "<N>h" from now, or an
// absolute UTC time "YYYY-MM-DD" (the start of that day) or "YYYY-MM-DDTHH:MM:SSZ". It must lie in
// the future.
[[nodiscard]] std::int64_t expiryTime(const std::string& option, const std::string& text, std::int64_t now);

// What a release statement expires after unless --expires says otherwise.
inline constexpr const char* kDefaultExpiry = "90d";

} // namespace au::publish
