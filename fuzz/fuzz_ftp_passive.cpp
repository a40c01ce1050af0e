#include "net/data_channel.h"

#include <QHostAddress>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// The text of an EPSV or PASV reply comes from the server. Whatever it holds, each parser answers with
// a port in 1..65535 or nothing, and the port EPSV reads is written in the text as digits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    if (const auto port = au::net::extendedPassivePort(text)) {
        if (*port == 0 || !text.toByteArray().contains(QByteArray::number(*port))) {
            std::abort();
        }
    }
    if (const auto port = au::net::passiveModePort(text)) {
        if (*port == 0) {
            std::abort();
        }
    }

    // The PORT command we send for any address and port reads back as that port.
    if (size >= 6) {
        const quint32 address = (quint32{data[0]} << 24) | (quint32{data[1]} << 16) | (quint32{data[2]} << 8) | data[3];
        const auto port = static_cast<quint16>((data[4] << 8) | data[5]);
        const QByteArray command = au::net::activeModeCommand(QHostAddress(address), port);
        if (port != 0 && au::net::passiveModePort(command) != port) {
            std::abort();
        }
    }
    return 0;
}
