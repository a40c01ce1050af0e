#pragma once

#include "platform/unique_fd.h"

#include <cstdint>

namespace au::platform {

// A second descriptor for a connected socket, so that the connection outlives the close of the first
// one; an invalid descriptor when the system refuses.
[[nodiscard]] UniqueFd holdSocket(std::intptr_t descriptor) noexcept;

// Tells the peer that nothing more will be sent (the end of the stream), keeping the receiving side
// open.
void endSending(const UniqueFd& socket) noexcept;

// Reads and drops what has arrived (up to 256 KiB a call), without waiting. True once the peer has
// closed its side or the connection has failed: then nothing more can arrive.
[[nodiscard]] bool dropReceivedUntilClosed(const UniqueFd& socket) noexcept;

} // namespace au::platform
