// SPDX-License-Identifier: BSD-2-Clause
#pragma once
// Blocks of the kinds that decide how the decoder enters long literal runs
// lazily, for the differential tests against today_decoder.h and for the
// fuzz target fuzz_lazy: random bytes, text, text with incompressible
// stretches of 64 to 70000 bytes, and runs of just the threshold (255 bytes)
// whose match is predicted from far back (every pending run is asked and
// misses) or from inside the run itself, and longer runs that pile up past
// the ring's 4096.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace lazy_inputs {

enum Kind { RANDOM, TEXT, MIX, THRESHOLD_FAR, THRESHOLD_NEAR, PILED, KINDS };

inline const char* name(int kind) {
    static const char* const names[] = {"random", "text", "mix", "threshold-far", "threshold-near", "piled"};
    return names[kind];
}

struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

inline void add_text(std::vector<uint8_t>& b, Random& r, size_t bytes) {
    static const char* const words[] = {"the ",     "codec ",   "block ", "table ", "of ",       "and ",
                                        "literal ", "run ",     "match ", "entry ", "position ", "key\n",
                                        "stream, ", "decoder ", "a ",     "is "};
    for (size_t end = b.size() + bytes; b.size() < end;)
        for (const char* w = words[r.below(16)]; *w != 0 && b.size() < end; ++w) b.push_back(static_cast<uint8_t>(*w));
}

inline void add_random(std::vector<uint8_t>& b, Random& r, size_t bytes, uint8_t mask = 0xFF, uint8_t set = 0) {
    for (size_t k = 0; k < bytes; ++k) b.push_back(static_cast<uint8_t>((r.next() & mask) | set));
}

// A block of `size` bytes, or a little more for the kinds made of whole runs.
inline std::vector<uint8_t> make(int kind, size_t size, uint64_t seed) {
    Random r{seed * 2654435761u + 35};
    std::vector<uint8_t> b;
    b.reserve(size + 300);
    switch (kind) {
        case RANDOM:
            add_random(b, r, size);
            break;
        case TEXT:
            add_text(b, r, size);
            break;
        case MIX:
            while (b.size() < size) {
                add_text(b, r, 200 + r.below(5000));
                // 64 to 70000 bytes, evenly spread on a log scale.
                add_random(b, r, static_cast<size_t>(64 * std::pow(70000.0 / 64, r.below(1001) / 1000.0)));
            }
            break;
        case THRESHOLD_FAR: {
            // A dictionary of low bytes, then runs of 253 high bytes, each
            // followed by 4 bytes of the dictionary: a literal run of 255
            // bytes whose context was last seen in the dictionary.
            std::vector<uint8_t> dictionary;
            add_random(dictionary, r, 4096, 0x7F);
            b = dictionary;
            while (b.size() < size) {
                add_random(b, r, 253, 0x7F, 0x80);
                const uint32_t at = r.below(4096 - 4);
                b.insert(b.end(), dictionary.begin() + at, dictionary.begin() + at + 4);
            }
            break;
        }
        case THRESHOLD_NEAR:
        case PILED: {
            // Runs whose last 4 bytes repeat 4 of their own: each match is
            // predicted from inside its own run, which keeps the runs
            // pending. THRESHOLD_NEAR: runs of 255 bytes repeating their
            // first 4. PILED: runs of 1500 bytes repeating 4 bytes near their
            // end, so that a visit scans little; in a block of 8 MiB they
            // outnumber the ring's 4096. In both, the last run repeats the 4
            // bytes that begin the block, which nothing else holds: its
            // prediction lies in the oldest run.
            const bool piled = kind == PILED;
            const size_t length = piled ? 1498 : 253;
            const uint8_t marker[] = {0xFF, 0xFE, 0xFD, 0xFC};
            auto unit = [&](bool last) {
                const size_t start = b.size();
                add_random(b, r, length);
                for (size_t k = start; k < b.size(); ++k) b[k] = b[k] == 0xFF ? 0 : b[k];
                // The first run repeats other bytes of its own: the marker
                // stays the only one and is never a context.
                const size_t from = start == 0 ? 8 : piled ? b.size() - 16 : start;
                if (start == 0) std::copy(marker, marker + 4, b.begin());
                // Every match is 2 bytes: the byte after the repeated 4 is 0,
                // and no run ends in 0.
                b[from + 4] = 0;
                b[b.size() - 1] = b.back() == 0 ? 1 : b.back();
                uint8_t repeat[4];
                std::copy(last ? marker : &b[from], (last ? marker : &b[from]) + 4, repeat);
                b.insert(b.end(), repeat, repeat + 4);
            };
            while (b.size() < size) unit(false);
            unit(true);
            b.insert(b.end(), 16, 1);  // the encoder visits no position in the last 4 bytes
            break;
        }
    }
    if (kind == RANDOM || kind == TEXT || kind == MIX) b.resize(size);
    return b;
}

}  // namespace lazy_inputs
