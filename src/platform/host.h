#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace au::platform {

// The first IPv4 address that the system's resolver gives for this machine's own host name (what the
// history of updates records as the machine that ran one); nothing when it gives none.
[[nodiscard]] std::optional<std::array<std::uint8_t, 4>> ownHostIpv4Address();

} // namespace au::platform
