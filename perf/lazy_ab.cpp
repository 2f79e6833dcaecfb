// SPDX-License-Identifier: BSD-2-Clause
// The decoder against the one before it (tests/fuzz/today_decoder.h), in
// memory on the calling thread: each input is cut into blocks of 8 MiB and
// compressed once; each round decodes every block with both decoders in
// turn, for at least 0.2 s each, the order alternating from round to round.
// Printed per input: the median speed of each and the median of the per-round
// ratios (lazy over before). Run it pinned to one CPU (`taskset -c 1`).
//
//   lazy_ab [-rounds N] FILE... [-kinds]
//
// -kinds adds the built inputs: a mix of corpus-like text and random
// stretches, runs of 253 high bytes after a dictionary of low ones, and the
// 8 MiB kinds of tests/fuzz/lazy_inputs.h.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "fuzz/lazy_inputs.h"
#include "fuzz/today_decoder.h"
#include "measure.h"

namespace {

constexpr uint32_t BLOCK = 8388608;

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

struct Streams {
    std::vector<std::vector<uint8_t>> chunks;
    std::vector<uint32_t> sizes;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// 64 KiB of low bytes, then runs of 253 high bytes each followed by 4 bytes
// of the low ones: every run of 255 is asked by a context last seen far back.
std::vector<uint8_t> dictionary_runs(size_t size) {
    lazy_inputs::Random r{11};
    std::vector<uint8_t> b;
    lazy_inputs::add_random(b, r, 65536, 0x7F);
    while (b.size() < size) {
        lazy_inputs::add_random(b, r, 253, 0x7F, 0x80);
        const uint32_t at = r.below(65536 - 4);
        for (uint32_t k = 0; k < 4; ++k) b.push_back(b[at + k]);
    }
    b.resize(size);
    return b;
}

// Pieces of 200 to 60000 bytes of `text` and random stretches of 64 to 70000
// bytes, alternating.
std::vector<uint8_t> mix(const std::vector<uint8_t>& text, size_t size) {
    lazy_inputs::Random r{12};
    std::vector<uint8_t> b;
    while (b.size() < size && text.size() > 60000) {
        const uint32_t length = 200 + r.below(59801);
        const uint32_t at = r.below(static_cast<uint32_t>(text.size() - length));
        b.insert(b.end(), text.begin() + at, text.begin() + at + length);
        lazy_inputs::add_random(b, r, 64 + r.below(69937));
    }
    b.resize(size);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    bool kinds = false;
    std::vector<Input> inputs;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "-rounds") == 0 && k + 1 < argc) {
            rounds = std::atoi(argv[++k]);
        } else if (std::strcmp(argv[k], "-kinds") == 0) {
            kinds = true;
        } else {
            Input in{argv[k], {}};
            if (!read_whole(argv[k], &in.bytes)) {
                std::fprintf(stderr, "lazy_ab: cannot read %s\n", argv[k]);
                return 1;
            }
            const size_t slash = in.name.rfind('/');
            if (slash != std::string::npos) in.name = in.name.substr(slash + 1);
            inputs.push_back(std::move(in));
        }
    }
    if (kinds) {
        std::vector<uint8_t> text;
        for (const Input& in : inputs) {
            if (in.name.find("corpus") != std::string::npos) text = in.bytes;
        }
        if (!text.empty()) inputs.push_back({"mix-32MiB", mix(text, 32 << 20)});
        inputs.push_back({"dictionary-runs-32MiB", dictionary_runs(32 << 20)});
        for (int kind : {lazy_inputs::MIX, lazy_inputs::THRESHOLD_FAR, lazy_inputs::THRESHOLD_NEAR, lazy_inputs::PILED})
            inputs.push_back({std::string("kind-") + lazy_inputs::name(kind), lazy_inputs::make(kind, BLOCK, 1)});
    }
    auto* table = new MatchTable;
    auto* old_table = new today::Table;
    std::vector<uint8_t> out(BLOCK + 4096);
    std::vector<uint8_t> check(BLOCK + 4096);
    std::printf("%-28s %10s %10s %8s %8s %8s\n", "input", "before", "lazy", "ratio", "min", "max");
    for (const Input& in : inputs) {
        Streams st;
        for (size_t at = 0; at < in.bytes.size(); at += BLOCK) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(BLOCK, in.bytes.size() - at));
            std::vector<uint8_t> stream(n + n / 255 + 1);
            stream.resize(static_cast<size_t>(compress_block(table, in.bytes.data() + at, stream.data(), n)));
            st.chunks.push_back(std::move(stream));
            st.sizes.push_back(n);
        }
        // Both decoders must give the input back before anything is timed.
        for (size_t b = 0; b < st.chunks.size(); ++b) {
            const uint32_t z = static_cast<uint32_t>(st.chunks[b].size());
            const int32_t got = decompress_block(table, st.chunks[b].data(), out.data(), z, st.sizes[b]);
            const int32_t old = today::decompress_block(old_table, st.chunks[b].data(), check.data(), z, st.sizes[b]);
            if (got != static_cast<int32_t>(st.sizes[b]) || old != got ||
                std::memcmp(out.data(), in.bytes.data() + b * BLOCK, st.sizes[b]) != 0 ||
                std::memcmp(check.data(), out.data(), st.sizes[b]) != 0) {
                std::fprintf(stderr, "lazy_ab: %s, block %zu decodes wrong\n", in.name.c_str(), b);
                return 1;
            }
        }
        auto lazy_pass = [&] {
            for (size_t b = 0; b < st.chunks.size(); ++b)
                decompress_block(table, st.chunks[b].data(), out.data(), static_cast<uint32_t>(st.chunks[b].size()),
                                 st.sizes[b]);
        };
        auto old_pass = [&] {
            for (size_t b = 0; b < st.chunks.size(); ++b)
                today::decompress_block(old_table, st.chunks[b].data(), out.data(),
                                        static_cast<uint32_t>(st.chunks[b].size()), st.sizes[b]);
        };
        std::vector<double> lazy_speeds, old_speeds, ratios;
        for (int r = 0; r < rounds; ++r) {
            double lazy, old;
            if (r % 2 == 0) {
                lazy = round_speed(in.bytes.size(), 0.2, lazy_pass);
                old = round_speed(in.bytes.size(), 0.2, old_pass);
            } else {
                old = round_speed(in.bytes.size(), 0.2, old_pass);
                lazy = round_speed(in.bytes.size(), 0.2, lazy_pass);
            }
            lazy_speeds.push_back(lazy);
            old_speeds.push_back(old);
            ratios.push_back(lazy / old);
        }
        std::printf("%-28s %10.0f %10.0f %7.2fx %7.2fx %7.2fx\n", in.name.c_str(), median(old_speeds),
                    median(lazy_speeds), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
        std::fflush(stdout);
    }
    return 0;
}
