// SPDX-License-Identifier: BSD-2-Clause
// The decoder that enters long literal runs only when a match asks
// against the decoder before it, kept in tests/fuzz/today_decoder.h: on every
// stream, valid or not, the same count and the same destination, byte for
// byte over the whole room, so a failure comes at the same point.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "fuzz/lazy_inputs.h"
#include "fuzz/today_decoder.h"
#include "test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tables are large: one of each, kept for the whole file.
MatchTable* table() {
    static auto* t = new MatchTable;
    return t;
}
today::Table* old_table() {
    static auto* t = new today::Table;
    return t;
}

Bytes compressed(const Bytes& block) {
    Bytes stream(block.size() + block.size() / 255 + 1);
    stream.resize(
        static_cast<size_t>(compress_block(block.data(), stream.data(), static_cast<uint32_t>(block.size()))));
    return stream;
}

// Decodes with both decoders into destinations of `room` bytes filled alike;
// returns the count.
int32_t expect_same(const Bytes& stream, uint32_t room, const std::string& what) {
    Bytes now(room, 0xA5);
    Bytes before(room, 0xA5);
    const uint32_t size = static_cast<uint32_t>(stream.size());
    const int32_t got = decompress_block(table(), stream.data(), now.data(), size, room);
    const int32_t expected = today::decompress_block(old_table(), stream.data(), before.data(), size, room);
    EXPECT_EQ(got, expected) << what;
    EXPECT_TRUE(now == before) << what << ": the destinations differ";
    return got;
}

TEST(CodecLazy, EveryKindDecodesAsToday) {
    // Sizes around the ring's 4096 runs and an archive block; the block is
    // left to the fast builds, where it takes a second and not minutes.
    const size_t sizes[] = {300, 70000, 1100000, 8388608};
    const bool slow = test_util::kSanitized || test_util::kEmulated;
    for (int kind = 0; kind < lazy_inputs::KINDS; ++kind) {
        for (size_t size : sizes) {
            if (slow && size > 2000000) continue;
            const Bytes block = lazy_inputs::make(kind, size, size);
            const Bytes stream = compressed(block);
            const std::string what = std::string(lazy_inputs::name(kind)) + ", " + std::to_string(size) + " bytes";
            const uint32_t n = static_cast<uint32_t>(block.size());
            EXPECT_EQ(expect_same(stream, n, what), static_cast<int32_t>(n)) << what;
            Bytes back(n);
            decompress_block(table(), stream.data(), back.data(), static_cast<uint32_t>(stream.size()), n);
            EXPECT_TRUE(back == block) << what;
            expect_same(stream, n - 1, what + ", room one short");
        }
    }
}

TEST(CodecLazy, MutatedStreamsFailAsToday) {
    lazy_inputs::Random r{35};
    for (int kind = 0; kind < lazy_inputs::KINDS; ++kind) {
        const Bytes block = lazy_inputs::make(kind, 200000, 7);
        const Bytes stream = compressed(block);
        for (int k = 0; k < 60; ++k) {
            Bytes bad = stream;
            switch (k % 4) {
                case 0:  // one byte changed
                    bad[r.below(static_cast<uint32_t>(bad.size()))] ^= static_cast<uint8_t>(1 + r.below(255));
                    break;
                case 1:  // a few bytes changed
                    for (int j = 0; j < 8; ++j)
                        bad[r.below(static_cast<uint32_t>(bad.size()))] = static_cast<uint8_t>(r.next());
                    break;
                case 2:  // cut short
                    bad.resize(r.below(static_cast<uint32_t>(bad.size())));
                    break;
                case 3: {  // a length code made longer: a run reaches past the stream or into other steps
                    const size_t at = r.below(static_cast<uint32_t>(bad.size()));
                    bad.insert(bad.begin() + static_cast<long>(at), 255);
                    break;
                }
            }
            expect_same(bad, static_cast<uint32_t>(block.size()) + 1000,
                        std::string(lazy_inputs::name(kind)) + ", mutation " + std::to_string(k));
        }
    }
}

TEST(CodecLazy, LongRunsEnteredAtOnceDecodeAsToday) {
    // Runs of high bytes asked for the low bytes of the dictionary before
    // them miss in every pending run: the runs are spent, the score falls,
    // and later runs are entered at once, four positions a round with the
    // keys of later rounds asked for ahead. Run lengths cover every
    // remainder of those rounds; 0 draws each run's length.
    const uint32_t lengths[] = {255, 256, 257, 258, 274, 275, 276, 277, 1001, 0};
    for (uint32_t length : lengths) {
        lazy_inputs::Random r{length + 1};
        Bytes block;
        lazy_inputs::add_random(block, r, 4096, 0x7F);
        while (block.size() < 1100000) {
            const uint32_t run = length != 0 ? length : 255 + r.below(1200);
            lazy_inputs::add_random(block, r, run - 2, 0x7F, 0x80);
            const uint32_t at = r.below(4096 - 4);
            for (uint32_t k = 0; k < 4; ++k) block.push_back(block[at + k]);
        }
        const Bytes stream = compressed(block);
        const std::string what = "runs of " + std::to_string(length);
        const uint32_t n = static_cast<uint32_t>(block.size());
        EXPECT_EQ(expect_same(stream, n, what), static_cast<int32_t>(n)) << what;
        Bytes back(n);
        decompress_block(table(), stream.data(), back.data(), static_cast<uint32_t>(stream.size()), n);
        EXPECT_TRUE(back == block) << what;
    }
}

TEST(CodecLazy, TableReusedAfterPendingRuns) {
    // A stream that leaves runs pending, then a small one on the same table.
    const Bytes first = compressed(lazy_inputs::make(lazy_inputs::THRESHOLD_NEAR, 1100000, 1));
    const Bytes text = lazy_inputs::make(lazy_inputs::TEXT, 5000, 2);
    expect_same(first, 1100000 + 300, "threshold-near");
    EXPECT_EQ(expect_same(compressed(text), 5000, "text after it"), 5000);
}

}  // namespace
