/*
 * Maps an open file into memory and keeps its address and size together. They stay null and 0
 * until mmap succeeds, and both the destructor and move assignment unmap through reset, which
 * leaves them so again.
 */
#include "platform/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace au::platform {

Mapping::Mapping(int fd, std::size_t size, Access access, int& error) noexcept
{
    const int protection = access == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    const int sharing = access == Access::ReadWrite ? MAP_SHARED : MAP_PRIVATE;
    void* address = ::mmap(nullptr, size, protection, sharing, fd, 0);
    // mmap reports failure as MAP_FAILED, not as null, so the members must stay untouched for
    // valid() to answer false.
    if (address == MAP_FAILED) {
        error = errno;
        return;
    }
    error = 0;
    m_address = address;
    m_size = size;
}

Mapping::~Mapping()
{
    reset();
}

Mapping& Mapping::operator=(Mapping&& other) noexcept
{
    if (this != &other) {
        // The old mapping goes first, since its address is overwritten next.
        reset();
        m_address = std::exchange(other.m_address, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void Mapping::reset() noexcept
{
    if (m_address != nullptr) {
        ::munmap(m_address, m_size);
    }
    m_address = nullptr;
    m_size = 0;
}

// madvise wants whole pages: the range shrinks to the pages it covers completely, except at the end
// of the mapping, whose last page may be partly past the file.
void Mapping::releasePages(std::size_t offset, std::size_t length) const noexcept
{
    if (m_address == nullptr || offset >= m_size) {
        return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = std::min(m_size, offset + length);
    // With pages of 4096 bytes, offset 100 and length 5000 give 4096 for both first and last, so
    // nothing goes; in a mapping of 10000 bytes, length 9900 reaches the end and last becomes
    // 12288.
    const std::size_t first = (offset + page - 1) / page * page;
    const std::size_t last = end == m_size ? (end + page - 1) / page * page : end / page * page;
    if (first < last) {
        ::madvise(static_cast<char*>(m_address) + first, last - first, MADV_DONTNEED);
    }
}

} // namespace au::platform
