// SPDX-License-Identifier: BSD-2-Clause
#pragma once
// The decoder as it was before long literal runs were entered lazily
// (commit 816fa2b), kept word for word but for its names: the reference
// of the differential tests (tests/codec_lazy_test.cpp, fuzz_lazy), which
// hold the product's decoder to the same bytes, the same count and the same
// failures on every stream. Its table is its own.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace today {

using zorv_bytes::copy;
using zorv_bytes::load16;

constexpr uint32_t KEYS = 65536;
constexpr uint32_t TRASH = KEYS;

struct Table {
    uint32_t entries[KEYS + 1];
};

inline void clear_table(uint32_t* table) { std::memset(table, 0, (KEYS + 1) * sizeof(uint32_t)); }

inline bool get_length(const uint8_t* s, uint32_t z, uint32_t* i, uint64_t* value) {
    uint64_t sum = 0;
    for (;;) {
        if (*i >= z) return false;
        uint8_t byte = s[(*i)++];
        sum += byte;
        if (byte != 255) break;
    }
    *value = sum;
    return true;
}

inline bool copy_match(uint8_t* to, const uint8_t* from, uint32_t length) {
    uint8_t* stop = to + length;
    size_t distance = static_cast<size_t>(to - from);
    if (distance == 0) return length == 0;
    if (distance == 1) {
        std::memset(to, *from, length);
        return true;
    }
    if (distance >= 16) {
        while (stop - to >= 16) {
            copy<16>(to, from);
            to += 16;
            from += 16;
        }
    }
    if (distance >= 8) {
        while (stop - to >= 8) {
            copy<8>(to, from);
            to += 8;
            from += 8;
        }
    }
    while (to < stop) *to++ = *from++;
    return true;
}

enum Step { STEP_MALFORMED = -1, STEP_END = 0, STEP_MORE = 1 };

// One whole step with every bound checked exactly: the first step, long
// literal runs, long matches, and the steps near the end of either buffer.
inline Step exact_step(uint32_t* table, const uint8_t* s, uint32_t z, uint32_t* pi, uint8_t* out, uint32_t room,
                       uint32_t* po) {
    uint32_t i = *pi;
    uint32_t o = *po;
    uint64_t literal;
    if (!get_length(s, z, &i, &literal)) return STEP_MALFORMED;
    if (literal > z - i || literal > room - o) return STEP_MALFORMED;
    const uint8_t* lit = s + i;
    uint32_t a = o;
    std::memcpy(out + o, lit, literal);
    i += static_cast<uint32_t>(literal);
    o += static_cast<uint32_t>(literal);
    if (i >= z) {
        *po = o;
        return STEP_END;
    }
    if (o < 2) return STEP_MALFORMED;
    // Positions max(a - 2, 0) .. o - 3. Those inside the run take their key
    // from the stream, which the copy has not just written.
    uint32_t x = a >= 2 ? a - 2 : 0;
    for (; x < a && x < o - 2; ++x) table[load16(out + x)] = x + 1;
    // Long runs (data with few matches) spend their time here: four
    // positions per round.
    if (x < o - 2) {
        const uint8_t* key_at = lit + (x - a);  // x >= a here
        for (; o - 2 - x >= 4; x += 4, key_at += 4) {
            table[load16(key_at)] = x + 1;
            table[load16(key_at + 1)] = x + 2;
            table[load16(key_at + 2)] = x + 3;
            table[load16(key_at + 3)] = x + 4;
        }
        for (; x < o - 2; ++x, ++key_at) table[load16(key_at)] = x + 1;
    }
    uint32_t c = o - 2;
    uint32_t key = load16(out + c);
    uint32_t entry = table[key];
    table[key] = c + 1;
    if (entry == 0) return STEP_MALFORMED;
    uint64_t match;
    if (!get_length(s, z, &i, &match)) return STEP_MALFORMED;
    if (match > room - o) return STEP_MALFORMED;
    if (!copy_match(out + o, out + entry + 1, static_cast<uint32_t>(match))) return STEP_MALFORMED;
    o += static_cast<uint32_t>(match);
    *pi = i;
    *po = o;
    return STEP_MORE;
}

// The fast step handles a literal run of up to FAST_LITERAL bytes with one
// 16-byte copy and enters its positions with fixed-length code. From the
// stream it reads the run's length code, at most 16 literal bytes (the copy
// and the keys read no further) and the match's one-byte length code: it needs
// STREAM_MARGIN bytes left. Runs of up to 254 bytes take the same path with a
// loop when the margins hold counted from the run's end.
constexpr uint32_t LITERAL_COPY = 16;
constexpr uint32_t FAST_LITERAL = LITERAL_COPY;
constexpr uint32_t STREAM_MARGIN = 1 + FAST_LITERAL + 1;
// A match of up to FAST_MATCH bytes at a distance of 16 or more is one or two
// 16-byte copies (FAST_MATCH bytes of room); at a distance of 8 to 15 and up to
// 16 bytes it is two 8-byte copies.
constexpr uint32_t MATCH_COPY = 16;
constexpr uint32_t FAST_MATCH = 2 * MATCH_COPY;
static_assert(FAST_LITERAL < 255, "a fast literal run has a one-byte length code");
static_assert(STREAM_MARGIN >= 1 + LITERAL_COPY + 1, "the literal copy and the match code stay in the stream");

// The fast step's choices follow the run's length, which varies without a
// pattern, so they are conditional moves, written out on x86-64 because GCC
// turns the plain expressions into branches (on text, branches measured 25%
// slower than masks, masks 10% slower than conditional moves).

// `value` when literal > t, else `other`.
inline uint64_t unless_literal_at_most(uint64_t value, uint32_t literal, uint32_t t, uint64_t other) {
#if defined(__x86_64__) && !defined(ZORV_PORTABLE_CODEC)
    asm("cmp %2, %1\n\tcmovbe %3, %0" : "+r"(value) : "r"(literal), "ri"(t), "r"(other) : "cc");
    return value;
#else
    uint64_t keep = 0 - static_cast<uint64_t>(literal > t);
    return (value & keep) | (other & ~keep);
#endif
}

// `other` when literal == t, else `value`.
inline uint64_t unless_literal_is(uint64_t value, uint32_t literal, uint32_t t, uint64_t other) {
#if defined(__x86_64__) && !defined(ZORV_PORTABLE_CODEC)
    asm("cmp %2, %1\n\tcmove %3, %0" : "+r"(value) : "r"(literal), "ri"(t), "r"(other) : "cc");
    return value;
#else
    uint64_t keep = 0 - static_cast<uint64_t>(literal != t);
    return (value & keep) | (other & ~keep);
#endif
}

// Enters position a - 2 + t with `key` when t < literal, else stores into the
// trash slot. The key is loaded whether it is used or not, so the fixed-length
// loops that call this have no branch on the run's length.
inline void enter_fixed(uint32_t* table, uint64_t key, uint32_t t, uint32_t literal, uint32_t a) {
    table[unless_literal_at_most(key, literal, t, TRASH)] = a - 1 + t;
}

inline int32_t decompress_block(Table* own, const uint8_t* source, uint8_t* destination, uint32_t size, uint32_t room) {
    uint32_t* const table = own->entries;
    clear_table(table);
    const uint8_t* s = source;
    uint8_t* out = destination;
    const uint32_t z = size;
    uint32_t i = 0;
    uint32_t o = 0;
    if (z == 0) return 0;
    // The first step starts at position 0, where no context lies in front of
    // the run; after it, at least 2 bytes exist.
    Step first = exact_step(table, s, z, &i, out, room, &o);
    if (first != STEP_MORE) return first == STEP_END ? static_cast<int32_t>(o) : -1;
    // The last positions from which a fast literal copy or a fast match copy
    // stays inside the buffers. A buffer too small for any has its start
    // there, which no step reaches: the first step has read a byte and
    // written two.
    const uint8_t* const stream_end = s + z;
    const uint8_t* const stream_fast = z >= STREAM_MARGIN ? s + (z - STREAM_MARGIN) : s;
    uint8_t* const out_literal_fast = room >= LITERAL_COPY ? out + (room - LITERAL_COPY) : out;
    uint8_t* const out_match_fast = room >= FAST_MATCH ? out + (room - FAST_MATCH) : out;
    const uint8_t* ip = s + i;
    uint8_t* op = out + o;
    // The key of the last two bytes, carried from one step to the next so that
    // it does not wait for the match's stores.
    uint32_t k0 = load16(op - 2);
    for (;;) {
        uint32_t literal;
        uint32_t key;  // of the context, the last two bytes after the run
        const uint32_t a = static_cast<uint32_t>(op - out);
        if (ip <= stream_fast && op <= out_literal_fast && (literal = ip[0]) <= FAST_LITERAL) {
            const uint8_t* lit = ip + 1;
            copy<LITERAL_COPY>(op, lit);
            const uint32_t k1 = (k0 >> 8) | (static_cast<uint32_t>(lit[0]) << 8);
            // Positions a - 2 .. a + literal - 3: the first two keys start in
            // the output before the run, the others lie in the stream.
            enter_fixed(table, k0, 0, literal, a);
            enter_fixed(table, k1, 1, literal, a);
            for (uint32_t t = 2; t < 8; ++t) enter_fixed(table, load16(lit + t - 2), t, literal, a);
            if (literal > 8) {
                for (uint32_t t = 8; t < FAST_LITERAL; ++t) enter_fixed(table, load16(lit + t - 2), t, literal, a);
            }
            key = static_cast<uint32_t>(unless_literal_is(
                unless_literal_is(load16(lit + static_cast<ptrdiff_t>(literal) - 2), literal, 1, k1), literal, 0, k0));
        } else if (ip <= stream_fast && (literal = ip[0]) < 255 && stream_fast - ip >= literal &&
                   op <= out_literal_fast && out_literal_fast - op >= literal) {
            const uint8_t* lit = ip + 1;
            for (uint32_t k = 0; k < literal; k += LITERAL_COPY) copy<LITERAL_COPY>(op + k, lit + k);
            table[k0] = a - 1;
            table[(k0 >> 8) | (static_cast<uint32_t>(lit[0]) << 8)] = a;
            for (uint32_t t = 2; t < literal; ++t) table[load16(lit + t - 2)] = a - 1 + t;
            key = load16(lit + literal - 2);
        } else {
            if (ip >= stream_end) return static_cast<int32_t>(op - out);
            uint32_t at = static_cast<uint32_t>(ip - s);
            uint32_t length = a;
            Step step = exact_step(table, s, z, &at, out, room, &length);
            if (step != STEP_MORE) return step == STEP_END ? static_cast<int32_t>(length) : -1;
            ip = s + at;
            op = out + length;
            k0 = load16(op - 2);
            continue;
        }
        op += literal;
        ip += 1 + literal;
        const uint32_t c = a + literal - 2;
        const uint32_t entry = table[key];
        table[key] = c + 1;
        if (entry == 0) return -1;
        uint64_t match = ip[0];
        if (match < 255) {
            ++ip;
        } else {
            uint32_t at = static_cast<uint32_t>(ip - s);
            if (!get_length(s, z, &at, &match)) return -1;
            ip = s + at;
        }
        const uint8_t* from = out + entry + 1;
        const ptrdiff_t distance = op - from;
        if (match <= FAST_MATCH && distance >= 16 && op <= out_match_fast) {
            // Most matches on text: one 16-byte unit, a second one rarely.
            copy<MATCH_COPY>(op, from);
            if (match > MATCH_COPY) copy<MATCH_COPY>(op + MATCH_COPY, from + MATCH_COPY);
        } else if (match <= 16 && distance >= 8 && op <= out_match_fast) {
            copy<8>(op, from);
            copy<8>(op + 8, from + 8);
        } else {
            if (match > room - static_cast<uint32_t>(op - out)) return -1;
            if (!copy_match(op, from, static_cast<uint32_t>(match))) return -1;
        }
        // Every byte of a match repeats the byte `distance` before it, so its
        // last two bytes are also the source's last two: they are read without
        // waiting for the stores just made.
        k0 = match >= 2 ? load16(from + match - 2) : load16(op + static_cast<ptrdiff_t>(match) - 2);
        op += match;
        // The end of the stream is found at the top: the fast paths need
        // bytes left, the exact step tests for the end first.
    }
}

}  // namespace today
