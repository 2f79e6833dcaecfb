// SPDX-License-Identifier: BSD-2-Clause
// The product's decoder against the decoder before long literal runs were
// entered lazily (today_decoder.h): on every stream the same count and the
// same destination, byte for byte over the whole room.
//
// Input: a first byte that chooses the mode, then
//   even: 4 bytes of room (little-endian, at most 256 KiB), then the stream;
//   odd:  a kind (lazy_inputs.h), 2 bytes of block length in units of 8
//         bytes (at most 128 KiB), 4 bytes of seed, 4 bytes of room slack, then changes of
//         4 bytes each (a 3-byte position in the stream, a byte to XOR
//         there) made to the block's stream: valid streams with long runs of
//         every kind, and damaged ones, which random bytes seldom reach.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec.h"
#include "fenced.h"
#include "lazy_inputs.h"
#include "today_decoder.h"

namespace {

FencedBuffer stream_area;
FencedBuffer now_area;
FencedBuffer before_area;
MatchTable table;
today::Table old_table;

uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

void compare(const std::vector<uint8_t>& stream, uint32_t room) {
    const uint32_t size = static_cast<uint32_t>(stream.size());
    uint8_t* s = stream_area.take(size);
    if (size > 0) std::memcpy(s, stream.data(), size);
    uint8_t* now = now_area.take(room);
    uint8_t* before = before_area.take(room);
    std::memset(now, 0xA5, room);
    std::memset(before, 0xA5, room);
    const int32_t got = decompress_block(&table, s, now, size, room);
    const int32_t expected = today::decompress_block(&old_table, s, before, size, room);
    if (got != expected) {
        std::fprintf(stderr, "fuzz_lazy: count %d, today's decoder %d\n", got, expected);
        std::abort();
    }
    if (std::memcmp(now, before, room) != 0) {
        std::fprintf(stderr, "fuzz_lazy: the destinations differ (count %d)\n", got);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    if (length < 5) return 0;
    if ((data[0] & 1) == 0) {
        const uint32_t room = std::min<uint32_t>(le(data + 1, 4), 1u << 18);
        compare(std::vector<uint8_t>(data + 5, data + length), room);
        return 0;
    }
    if (length < 12) return 0;
    const int kind = data[1] % lazy_inputs::KINDS;
    const size_t size = 8 * static_cast<size_t>(le(data + 2, 2) % 16384);
    const uint64_t seed = le(data + 4, 4);
    const uint32_t slack = le(data + 8, 4) % 600;
    const std::vector<uint8_t> block = lazy_inputs::make(kind, size, seed);
    std::vector<uint8_t> stream(block.size() + block.size() / 255 + 1);
    stream.resize(
        static_cast<size_t>(compress_block(&table, block.data(), stream.data(), static_cast<uint32_t>(block.size()))));
    for (size_t k = 12; k + 4 <= length && !stream.empty(); k += 4)
        stream[le(data + k, 3) % stream.size()] ^= data[k + 3];
    // Room around the block's length: short by up to 299 bytes, or more.
    const uint32_t room = static_cast<uint32_t>(std::max<int64_t>(0, static_cast<int64_t>(block.size()) + slack - 299));
    compare(stream, room);
    return 0;
}
