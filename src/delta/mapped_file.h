#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <memory>

namespace au::delta {

struct Unmap {
    std::size_t size = 0;
    void operator()(void* address) const noexcept;
};

// A whole file mapped read-only. The pages come from the file system's cache as zstd reaches them, so
// a large base costs no copy in memory. A file that changes while it is mapped gives a result whose
// digest is wrong, which the caller's digest check refuses.
class MappedFile {
public:
    // path holds the file system's own bytes. Throws PatchFailure(Unreadable) naming the path.
    explicit MappedFile(const QByteArray& path);

    [[nodiscard]] QByteArrayView bytes() const noexcept;

private:
    std::unique_ptr<void, Unmap> m_mapping;
};

} // namespace au::delta
