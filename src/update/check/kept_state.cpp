/*
 * Reads and writes the small text file in which an installation keeps its rollout group, the
 * announced and retired keys, and lines of kinds this code does not know. Reading checks what
 * stands under the name before opening it, takes in a bounded number of bytes and hands them to
 * the parser, which goes line by line and refuses the whole file at the first bad one. Writing
 * turns the state back into the same line format and puts it in place through a temporary file and
 * a rename. A missing file counts as an empty state, while a malformed one is an error.
 */
#include "update/check/kept_state.h"

#include "common/error.h"
#include "platform/identity.h"

#include <algorithm>

namespace au {

namespace {

const QByteArray kGroupWord = QByteArrayLiteral("group");
const QByteArray kKeyWord = QByteArrayLiteral("key");
const QByteArray kRetiredWord = QByteArrayLiteral("retired");
const QByteArray kAnnouncedBy = QByteArrayLiteral("announced-by");
const QByteArray kBy = QByteArrayLiteral("by");

QString stateText()
{
    return QString::fromLatin1(kKeptStateName);
}

[[noreturn]] void refuseLine(int number, const Message& why)
{
    throw Failure(reason::kState,
                  AU_TR("state", "The installation's state %1 was not written by the updater (line %2: %3). Remove "
                                 "it and check again; the rollout group is then drawn anew, and keys that releases "
                                 "announced are forgotten, so set public_key to the publisher's current key.")
                      .arg(stateText())
                      .arg(number)
                      .arg(why));
}

// Tests the first word of a line: lower-case ASCII letters and hyphens, at least one.
// "announced-by" passes; "Group" and "key2" do not.
bool isWord(QByteArrayView word)
{
    return !word.isEmpty() &&
           std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Turns the parser's VerifyFailure into the state file's own Failure, so that the message tells
// which line holds the bad key.
verify::minisign::PublicKey keyOf(const QByteArray& text, int number)
{
    try {
        return verify::minisign::PublicKey::parse(text);
    } catch (const VerifyFailure& failure) {
        refuseLine(number, failure.message());
    }
}

verify::minisign::KeyId idOf(const QByteArray& text, int number)
{
    const std::optional<verify::minisign::KeyId> id = verify::keyIdFromText(text);
    if (!id) {
        refuseLine(number, AU_TR("state", "\"%1\" is not a key id").arg(QString::fromLatin1(text)));
    }
    return *id;
}

// Expects at least one word, and words already checked by parse(). It fills state as it goes; when
// a line is refused the exception discards the half-filled state with it.
void readLine(const QList<QByteArray>& words, int number, KeptState& state)
{
    const QByteArray& kind = words.front();
    if (kind == kGroupWord) {
        // The size tests come first because they guard the indexing. "group 3" gives 3, while
        // "group 7", "group 03" and a second group line are refused.
        const bool digit = words.size() == 2 && words[1].size() == 1 && words[1][0] >= '0' && words[1][0] <= '6';
        if (!digit || state.group) {
            refuseLine(number, AU_TR("state", "the group is not one number from 0 to 6, given once"));
        }
        state.group = words[1][0] - '0';
    } else if (kind == kKeyWord) {
        // Two words or four are accepted, the third of four being the fixed word; three are
        // refused. The size is tested before words[2] is touched.
        if (words.size() != 2 && (words.size() != 4 || words[2] != kAnnouncedBy)) {
            refuseLine(number, AU_TR("state", "a key line is not \"key <key> [announced-by <key id>]\""));
        }
        verify::AnnouncedKey key{keyOf(words[1], number), std::nullopt};
        if (words.size() == 4) {
            key.announcedBy = idOf(words[3], number);
        }
        state.keys.announced.append(key);
    } else if (kind == kRetiredWord) {
        if ((words.size() != 4 && words.size() != 5) || words[2] != kBy) {
            refuseLine(number, AU_TR("state", "a retired line is not \"retired <key id> by <key id> [<key>]\""));
        }
        verify::RetiredKey retired{idOf(words[1], number), idOf(words[3], number), std::nullopt};
        if (words.size() == 5) {
            retired.key = keyOf(words[4], number);
            // The line names the key twice, by id and in full, and the two must agree; otherwise
            // it would be unclear which key is retired.
            if (retired.key->keyId != retired.id) {
                refuseLine(number, AU_TR("state", "the retired key is not the key of its id"));
            }
        }
        state.keys.retired.append(retired);
    } else {
        // An unknown first word is no error: the line is kept and format() writes it back, so
        // rewriting the state does not lose it. Joining with one blank restores the line exactly,
        // because parse() admits only single blanks.
        state.laterLines.append(words.join(' '));
    }
}

} // namespace

KeptState KeptState::parse(QByteArrayView text)
{
    KeptState state;
    int number = 0;
    for (QByteArray line : text.toByteArray().split('\n')) {
        ++number;
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (line.isEmpty()) {
            continue;
        }
        const QList<QByteArray> words = line.split(' ');
        // Splitting at each blank turns a leading, trailing or doubled blank into an empty word,
        // which is refused: "group  3" becomes "group", "" and "3". Bytes outside printable ASCII
        // fail too, including a second carriage return at the end.
        const bool wellFormed =
            isWord(words.front()) && std::none_of(words.begin(), words.end(), [](const QByteArray& word) {
                return word.isEmpty() ||
                       std::any_of(word.begin(), word.end(), [](char c) { return c < ' ' || c > '~'; });
            });
        if (!wellFormed) {
            refuseLine(number, AU_TR("state", "not a word and its values, one blank apart"));
        }
        readLine(words, number, state);
    }
    return state;
}

// Writes what parse() reads, in a fixed order whatever the order of the lines read: group, keys,
// retired keys, then the unknown lines. An empty state gives an empty text, which parses back to
// an empty state.
QByteArray KeptState::format() const
{
    QByteArray text;
    if (group) {
        text += kGroupWord + ' ' + QByteArray::number(*group) + '\n';
    }
    for (const verify::AnnouncedKey& key : keys.announced) {
        text += kKeyWord + ' ' + key.key.base64();
        if (key.announcedBy) {
            text += ' ' + kAnnouncedBy + ' ' + verify::minisign::keyIdText(*key.announcedBy);
        }
        text += '\n';
    }
    for (const verify::RetiredKey& retired : keys.retired) {
        text += kRetiredWord + ' ' + verify::minisign::keyIdText(retired.id) + ' ' + kBy + ' ' +
                verify::minisign::keyIdText(retired.retiredBy);
        if (retired.key) {
            text += ' ' + retired.key->base64();
        }
        text += '\n';
    }
    for (const QByteArray& line : laterLines) {
        text += line + '\n';
    }
    return text;
}

KeptState readKeptState(const platform::Folder& installation)
{
    const QByteArray name = kKeptStateName.toByteArray();
    const platform::EntryInfo entry = installation.entry(name);
    if (!entry.exists()) {
        return {};
    }
    // Tested before the general kind test, which would refuse a link as well but with the advice
    // for a malformed state.
    if (entry.kind == platform::EntryInfo::Kind::Link) {
        throw platform::PathFailure(
            installation.textOf(name),
            AU_TR("state", "a symbolic link stands where the installation's state belongs; links are never followed"));
    }
    if (entry.kind != platform::EntryInfo::Kind::File || entry.size > kMaxKeptStateBytes) {
        refuseLine(1, AU_TR("state", "it is not a plain file of at most %1 bytes").arg(kMaxKeptStateBytes));
    }
    // The state says which keys sign the releases this installation takes: as root, nobody else may
    // have had a hand in it.
    if (platform::runningAsRoot()) {
        if (const std::optional<platform::WritableEntry> writable = platform::writableByOthers(installation, name)) {
            throw Failure(reason::kRoot,
                          AU_TR("state", "autoupdate runs as root, and another user could have changed the "
                                         "installation's state %1 (%2). Nothing was changed; make it root's "
                                         "alone (chown root:root, chmod go-w, setfacl -b) or remove it.")
                              .arg(writable->path)
                              .arg(writable->why));
        }
    }
    // Without NonBlocking, opening a named pipe that took the file's place after the look at its
    // entry could wait for a writer.
    const platform::UniqueFd fd =
        installation.openFile(name, platform::OpenMode::Read | platform::OpenMode::NonBlocking);
    // One byte more than the limit, so that a file that grew after its size was read is noticed:
    // filling the extra byte makes the text too long, and it is refused below instead of being cut
    // off silently.
    QByteArray text(kMaxKeptStateBytes + 1, Qt::Uninitialized);
    qsizetype got = 0;
    // A read may return less than asked for, so it is repeated from the offset reached until the
    // file ends or the buffer is full.
    while (got < text.size()) {
        const std::int64_t read = platform::readAt(fd.get(), text.data() + got, text.size() - got, got);
        if (read < 0) {
            throw platform::PathFailure(installation.textOf(name), platform::errnoMessage(errno), errno);
        }
        if (read == 0) {
            break;
        }
        got += static_cast<qsizetype>(read);
    }
    text.truncate(got);
    if (text.size() > kMaxKeptStateBytes) {
        refuseLine(1, AU_TR("state", "it is not a plain file of at most %1 bytes").arg(kMaxKeptStateBytes));
    }
    return KeptState::parse(text);
}

// The new text is complete under the .part name before it replaces the state, so a failure up to
// the rename leaves the former state as it was. Path failures leave here as FileWriteFailure.
void writeKeptState(const platform::Folder& installation, const KeptState& state)
{
    const QByteArray name = kKeptStateName.toByteArray();
    const QByteArray part = name + ".part";
    try {
        // CreateNew refuses a name that exists, so a .part left by an interrupted run has to go
        // first.
        static_cast<void>(installation.remove(part));
        {
            platform::UniqueFd file = installation.openFile(
                part, platform::OpenMode::Write | platform::OpenMode::CreateNew | platform::OpenMode::NonBlocking,
                platform::FileMode(0644));
            // Each step runs only if the one before succeeded, and the first error is the one
            // reported. Closing counts as a step because a write error can surface only then.
            int error = platform::writeAll(file.get(), state.format());
            if (error == 0) {
                error = platform::flushFile(file.get());
            }
            if (error == 0) {
                error = file.close();
            }
            if (error != 0) {
                throw platform::PathFailure(installation.textOf(part), platform::errnoMessage(error), error);
            }
        }
        // A run by root over root's installation keeps it root's; one that became the owner already is.
        const platform::EntryInfo folder = installation.info();
        // Done before the rename, so the file has its final owner when it takes the state's name.
        // A failed change is passed over and the state is still put in place.
        try {
            installation.changeOwner(part, folder.ownership());
        } catch (const platform::PathFailure&) {
        }
        // The content was flushed above, so the name does not move to data still unwritten; the
        // sync that follows is for the folder's changed entry.
        installation.rename(part, name);
        installation.sync();
    } catch (const platform::PathFailure& failure) {
        // A failure of this clean-up is swallowed so that the error reported is the one that
        // stopped the write.
        try {
            static_cast<void>(installation.remove(part));
        } catch (const platform::PathFailure&) {
        }
        throw FileWriteFailure(failure.reasonCode(),
                               AU_TR("state", "Cannot write %1: %2").arg(failure.path()).arg(failure.reason()));
    }
}

} // namespace au
