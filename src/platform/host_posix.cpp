/*
 * Asks the system for its host name, resolves that name for IPv4 and returns the first address
 * found, or nothing as soon as a step fails.
 */
#include "platform/host.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace au::platform {

namespace {

struct FreeAddresses {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

} // namespace

std::optional<std::array<std::uint8_t, 4>> ownHostIpv4Address()
{
    std::array<char, 64> hostName{};
    if (::gethostname(hostName.data(), hostName.size()) != 0) {
        return std::nullopt;
    }
    // A name that was cut to fit may come without its closing zero.
    hostName.back() = '\0';

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hostName.data(), nullptr, &hints, &found) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<addrinfo, FreeAddresses> list(found);
    if (list->ai_addr == nullptr || list->ai_family != AF_INET || list->ai_addrlen < sizeof(sockaddr_in)) {
        return std::nullopt;
    }
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, list->ai_addr, sizeof ipv4);
    std::array<std::uint8_t, 4> address{};
    std::memcpy(address.data(), &ipv4.sin_addr.s_addr, address.size());
    return address;
}

} // namespace au::platform
