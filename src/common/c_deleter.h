#pragma once

#include <memory>

namespace au {

// The deleter of every handle from a C library: a std::unique_ptr<T, CDeleter<&free_function>> hands
// its handle to that library's own clean-up function, and to nothing when it holds none. Whatever the
// function returns is of no use once the handle is gone.
template <auto Free> struct CDeleter {
    template <typename T> void operator()(T* handle) const noexcept { static_cast<void>(Free(handle)); }
};

} // namespace au
