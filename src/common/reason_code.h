#pragma once

#include "common/message.h"

#include <QString>

namespace au {

// The stable name of why something failed, shown in front of the reason on the surface and in the log,
// so that a support person can match a site's screenshot to its log line whatever the language. A code
// names what happened, not the sentence: it stays when the wording changes. The README lists them with
// what a site should do.
struct ReasonCode {
    const char* name = nullptr;

    [[nodiscard]] bool isEmpty() const { return name == nullptr; }
    [[nodiscard]] QString text() const { return name == nullptr ? QString() : QString::fromLatin1(name); }
};

namespace reason {

inline constexpr ReasonCode kSetting{"E-SETTING"};              // a setting of autoupdate.ini is unusable
inline constexpr ReasonCode kLock{"E-LOCK"};                    // another updater runs in the installation
inline constexpr ReasonCode kRoot{"E-ROOT"};                    // a run by root refused over the installation
inline constexpr ReasonCode kSigMissing{"E-SIG-MISSING"};       // the server holds no signed release
inline constexpr ReasonCode kSigKey{"E-SIG-KEY"};               // no public key, or a key of another signer
inline constexpr ReasonCode kSigBad{"E-SIG-BAD"};               // the signature does not verify or is malformed
inline constexpr ReasonCode kSigList{"E-SIG-LIST"};             // SHA256SUMS or RELEASE malformed or too large
inline constexpr ReasonCode kSigSize{"E-SIG-SIZE"};             // a file has another size than signed
inline constexpr ReasonCode kSigDigest{"E-SIG-DIGEST"};         // a file is unsigned or does not match its digest
inline constexpr ReasonCode kSigStatement{"E-SIG-STATEMENT"};   // the release statement names another release
inline constexpr ReasonCode kSigExpired{"E-SIG-EXPIRED"};       // the release statement has expired
inline constexpr ReasonCode kSigFormat{"E-SIG-FORMAT"};         // a signed format newer than this updater reads
inline constexpr ReasonCode kSigOlder{"E-SIG-OLDER"};           // a release older than one accepted before
inline constexpr ReasonCode kSigChanged{"E-SIG-CHANGED"};       // the release changed or is incomplete on the server
inline constexpr ReasonCode kFtpConnect{"E-FTP-CONNECT"};       // the server cannot be reached, or went silent
inline constexpr ReasonCode kFtpRefused{"E-FTP-REFUSED"};       // the server refused a command (login, a file)
inline constexpr ReasonCode kFtpTls{"E-FTP-TLS"};               // TLS was not offered or did not check out
inline constexpr ReasonCode kFtpData{"E-FTP-DATA"};             // a data connection failed
inline constexpr ReasonCode kFtpFetch{"E-FTP-FETCH"};           // a file of the release could not be fetched
inline constexpr ReasonCode kDisk{"E-DISK"};                    // a local file could not be read or written
inline constexpr ReasonCode kPath{"E-PATH"};                    // a link or a name that leads out of the folder
inline constexpr ReasonCode kInstall{"E-INSTALL"};              // the install step failed and was undone
inline constexpr ReasonCode kDb{"E-DB"};                        // the database refused or lost the connection
inline constexpr ReasonCode kDbLock{"E-DB-LOCK"};               // the migration lock of the database
inline constexpr ReasonCode kScript{"E-SCRIPT"};                // an update script failed or was not run
inline constexpr ReasonCode kScriptHeld{"E-SCRIPT-HELD"};       // a script stopped after part of it committed
inline constexpr ReasonCode kScriptChanged{"E-SCRIPT-CHANGED"}; // a script differs from the one that ran
inline constexpr ReasonCode kPatch{"E-PATCH"};                  // a patch could not be applied
inline constexpr ReasonCode kRepair{"E-REPAIR"};                // --repair has no installed release to restore
inline constexpr ReasonCode kState{"E-STATE"};                  // the installation's kept state is unreadable
inline constexpr ReasonCode kInternal{"E-INTERNAL"};            // a fault of the program itself

} // namespace reason

// "[E-SIG-SIZE] text"; a text without a code stays as it is.
[[nodiscard]] inline QString withCode(ReasonCode code, const QString& text)
{
    return code.isEmpty() ? text : QStringLiteral("[%1] %2").arg(code.text(), text);
}

[[nodiscard]] inline Message withCode(ReasonCode code, const Message& message)
{
    return code.isEmpty()
               ? message
               : Message::plain(QStringLiteral("[%1] %2").arg(code.text(), QStringLiteral("%1"))).arg(message);
}

} // namespace au
