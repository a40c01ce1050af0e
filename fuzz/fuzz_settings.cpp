#include "settings/ini_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool isPlainName(QByteArrayView name)
{
    if (name.isEmpty()) {
        return false;
    }
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            return false;
        }
    }
    return true;
}

} // namespace

// The input is "section\0key\0value\0content": the content is read as a settings file and written
// with the key set; a plain section and key must then read back exactly what a reader makes of value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<QByteArray> parts = input.split('\0');
    const QByteArray content = parts.size() > 3 ? parts.mid(3).join('\0') : input;
    const QByteArray section = parts.value(0);
    const QByteArray key = parts.value(1);
    const QByteArray value = parts.value(2);

    const au::IniDocument document = au::IniDocument::parse(content);
    static_cast<void>(au::iniSectionNames(content));
    static_cast<void>(document.value(section, key));

    const QByteArray written = au::iniWithValue(content, section, key, value);
    if (isPlainName(section) && isPlainName(key) && !value.contains('\n') && !value.contains('\r')) {
        const auto readBack = au::IniDocument::parse(written).value(section, key);
        if (!readBack || *readBack != au::iniReadableValue(value)) {
            std::abort();
        }
    }
    return 0;
}
