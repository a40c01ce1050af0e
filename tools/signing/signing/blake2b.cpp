#include "signing/blake2b.h"

#include "common/error.h"

#include <QString>

#include <array>
#include <cstdint>
#include <cstring>

namespace au::verify {

namespace {

constexpr std::array<std::uint64_t, 8> kIv = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                                              0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                                              0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

constexpr std::array<std::array<std::uint8_t, 16>, 10> kSigma = {{
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
}};

constexpr std::size_t kBlockBytes = 128;

std::uint64_t rotr(std::uint64_t x, int n)
{
    return (x >> n) | (x << (64 - n));
}

std::uint64_t loadLittleEndian(const std::uint8_t* p)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

void mix(std::array<std::uint64_t, 16>& v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y)
{
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
}

// The byte counter is 128 bits wide; inputs here are far below 2^64 bytes, so its high half stays 0.
void compress(std::array<std::uint64_t, 8>& h, const std::uint8_t* block, std::uint64_t counter, bool last)
{
    std::array<std::uint64_t, 16> m{};
    for (std::size_t i = 0; i < m.size(); ++i) {
        m[i] = loadLittleEndian(block + 8 * i);
    }
    std::array<std::uint64_t, 16> v{};
    for (std::size_t i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = kIv[i];
    }
    v[12] ^= counter;
    if (last) {
        v[14] = ~v[14];
    }
    for (std::size_t round = 0; round < 12; ++round) {
        const auto& s = kSigma[round % kSigma.size()];
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        h[i] ^= v[i] ^ v[i + 8];
    }
}

} // namespace

QByteArray blake2b(QByteArrayView data, int outputBytes)
{
    if (outputBytes < 1 || outputBytes > 64) {
        throw VerifyFailure(QStringLiteral("BLAKE2b cannot give %1 bytes").arg(outputBytes));
    }
    std::array<std::uint64_t, 8> h = kIv;
    h[0] ^= 0x01010000ULL ^ static_cast<std::uint64_t>(outputBytes);

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    auto remaining = static_cast<std::size_t>(data.size());
    std::uint64_t counter = 0;
    // The last block is compressed with the final flag even when it is full, so a message that fills
    // whole blocks keeps its last one back here.
    while (remaining > kBlockBytes) {
        counter += kBlockBytes;
        compress(h, bytes, counter, false);
        bytes += kBlockBytes;
        remaining -= kBlockBytes;
    }
    std::array<std::uint8_t, kBlockBytes> last{};
    if (remaining > 0) {
        std::memcpy(last.data(), bytes, remaining);
    }
    counter += remaining;
    compress(h, last.data(), counter, true);

    QByteArray out(outputBytes, Qt::Uninitialized);
    for (int i = 0; i < outputBytes; ++i) {
        out[i] = static_cast<char>(h[static_cast<std::size_t>(i / 8)] >> (8 * (i % 8)));
    }
    return out;
}

} // namespace au::verify
