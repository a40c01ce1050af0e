#pragma once

#include <cstddef>
#include <utility>

namespace au::platform {

// The bytes of an open file mapped into memory, from its first byte: the one owner of the mapping,
// which goes with it. The pages come from the file system's cache as they are read, so a large file
// costs no copy in memory.
class Mapping {
public:
    enum class Access {
        // Read only; what the file's other writers change meanwhile may show or not.
        Read,
        // Read and written; what is written goes to the file.
        ReadWrite,
    };

    Mapping() noexcept = default;
    // Maps size bytes (not 0) of the file open at fd, which may be closed afterwards. Holds nothing, with
    // error set to the system's error number, when the system refuses.
    Mapping(int fd, std::size_t size, Access access, int& error) noexcept;
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& other) noexcept
        : m_address(std::exchange(other.m_address, nullptr))
        , m_size(std::exchange(other.m_size, 0))
    {
    }
    Mapping& operator=(Mapping&& other) noexcept;

    [[nodiscard]] bool valid() const noexcept { return m_address != nullptr; }
    [[nodiscard]] char* data() const noexcept { return static_cast<char*>(m_address); }
    [[nodiscard]] std::size_t size() const noexcept { return m_size; }

    // Gives the pages of [offset, offset + length) back; the bytes stay readable, a later read maps them
    // in again from the file system's cache. Only whole pages go, except at the end of the mapping.
    void releasePages(std::size_t offset, std::size_t length) const noexcept;
    // Unmaps now, what the destructor does.
    void reset() noexcept;

private:
    void* m_address = nullptr;
    std::size_t m_size = 0;
};

} // namespace au::platform
