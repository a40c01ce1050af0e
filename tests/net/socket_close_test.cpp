// The close of an upload's data connection. Closed while the peer's bytes lie unread (a TLS session
// ticket), a socket is reset, and the reset throws away what the kernel had not sent yet: the end of
// the file. Held past its owner's close and shut for sending, the connection delivers every byte and
// then the end of the stream.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace au::test {
namespace {

using platform::UniqueFd;

struct Connection {
    UniqueFd client;
    UniqueFd server;
};

Connection connectOnLoopback()
{
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(listener.valid());
    // A small window at the server, so that the client's kernel still holds part of what it sent.
    const int small = 16 * 1024;
    EXPECT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    Connection connection{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), {}};
    EXPECT_EQ(::connect(connection.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    connection.server = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(connection.server.valid());
    const timeval patience{5, 0};
    EXPECT_EQ(::setsockopt(connection.server.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    return connection;
}

bool readable(const UniqueFd& socket)
{
    pollfd wanted{socket.get(), POLLIN, 0};
    return ::poll(&wanted, 1, 5000) == 1;
}

TEST(SocketClose, AHeldConnectionDeliversEveryByteThoughThePeersBytesLieUnread)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held past the close" : "closed at once");
        Connection connection = connectOnLoopback();
        // The client writes until its kernel takes no more: some of it is still unsent.
        std::array<char, 4096> block{};
        std::size_t sent = 0;
        for (;;) {
            const ssize_t n = ::send(connection.client.get(), block.data(), block.size(), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        ASSERT_GT(sent, 0U);
        ASSERT_EQ(::send(connection.server.get(), "ticket", 6, 0), 6);
        ASSERT_TRUE(readable(connection.client)) << "the peer's bytes did not arrive";

        UniqueFd kept = held ? platform::holdSocket(connection.client.get()) : UniqueFd();
        ASSERT_EQ(kept.valid(), held);
        connection.client.reset(); // the socket's own owner closes it
        platform::endSending(kept);

        std::size_t received = 0;
        int error = 0;
        for (;;) {
            const ssize_t n = ::recv(connection.server.get(), block.data(), block.size(), 0);
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            received += static_cast<std::size_t>(n);
        }
        if (held) {
            EXPECT_EQ(received, sent);
            EXPECT_EQ(error, 0) << std::strerror(error);
            EXPECT_FALSE(platform::dropReceivedUntilClosed(kept)) << "the peer has not closed yet";
            connection.server.reset();
            ASSERT_TRUE(readable(kept));
            EXPECT_TRUE(platform::dropReceivedUntilClosed(kept));
        } else {
            // What this guards against: the reset loses the end of what was sent.
            EXPECT_LT(received, sent);
            EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
        }
    }
}

} // namespace
} // namespace au::test
