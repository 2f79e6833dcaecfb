// SPDX-License-Identifier: BSD-2-Clause
// Holes: a block that lies wholly in a hole of the input is neither read nor
// coded, and its chunk is that of its zeros; a block of zeros is restored as
// a hole, and a file never ends longer than what was restored.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/codec.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBlock = BLOCK_SIZE;

// The bytes the file system holds for `path`; -1 where it cannot tell.
int64_t allocated(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return -1;
#else
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_blocks) * 512 : -1;
#endif
}

// Whether files in `dir` can have holes: a file grown by 8 MiB without a write.
bool holes_in(const TempDir& dir) {
    const std::string probe = dir.file("probe");
    test_util::write_file(probe, "");
    fs::resize_file(probe, kBlock);
    const int64_t held = allocated(probe);
    fs::remove(probe);
    return held >= 0 && held < static_cast<int64_t>(kBlock);
}

// Under a sanitizer or an emulator each run costs ten times as much: there
// only the threaded path runs, the one the sanitizers have most to say about.
std::vector<unsigned> cpu_counts() {
    return test_util::kSanitized || test_util::kEmulated ? std::vector<unsigned>{4} : std::vector<unsigned>{1, 4};
}

// The bytes this process has taken with read calls so far (rchar of
// /proc/self/io); -1 where the kernel keeps no such count.
int64_t bytes_read_so_far() {
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (io == nullptr) return -1;
    long long count = -1;
    char line[128];
    while (std::fgets(line, sizeof line, io) != nullptr) std::sscanf(line, "rchar: %lld", &count);
    std::fclose(io);
    return count;
}

TEST(ZeroBlockStream, IsWhatCompressBlockMakesOfZeros) {
    // Short last blocks, the stored-block threshold, length codes of one and
    // two bytes, a full block.
    const uint32_t lengths[] = {0, 1, 5, 6, 7, 31, 32, 33, 257, 258, 259, 4096, BLOCK_SIZE - 1, BLOCK_SIZE};
    const Bytes zeros(BLOCK_SIZE, 0);
    Bytes coded(MAX_BLOCK_STREAM), made(MAX_BLOCK_STREAM);
    for (const uint32_t n : lengths) {
        SCOPED_TRACE(n);
        const uint32_t size = static_cast<uint32_t>(compress_block(zeros.data(), coded.data(), n));
        ASSERT_EQ(zero_block_stream_size(n), size);
        ASSERT_EQ(size, zero_block_stream(made.data(), n));
        EXPECT_TRUE(std::equal(coded.begin(), coded.begin() + size, made.begin()));
        EXPECT_TRUE(is_zero_block_stream(made.data(), size, n));
        if (n == 0) continue;
        // Not the zeros of another length, nor a stream one byte off.
        EXPECT_FALSE(is_zero_block_stream(made.data(), size, n + 1));
        for (const uint32_t at : {0u, 1u, size - 1}) {
            made[at] ^= 1;
            EXPECT_FALSE(is_zero_block_stream(made.data(), size, n)) << at;
            made[at] ^= 1;
        }
    }
}

// A file of `length` bytes with random bytes at `extents` and zeros around
// them: holes where the file system has them, or every zero written out.
struct Extent {
    uint64_t at;
    uint32_t length;
};

void make_file(const std::string& path, uint64_t length, const std::vector<Extent>& extents, bool sparse) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const Bytes zeros(1 << 20, 0);
    for (uint64_t at = 0; !sparse && at < length; at += zeros.size()) {
        const size_t piece = length - at < zeros.size() ? static_cast<size_t>(length - at) : zeros.size();
        ASSERT_EQ(std::fwrite(zeros.data(), 1, piece, file), piece);
    }
    for (const Extent& extent : extents) {
        const Bytes data = test_util::random_bytes(extent.length, static_cast<uint32_t>(extent.at));
        ASSERT_EQ(std::fseek(file, static_cast<long>(extent.at), SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
    }
    std::fclose(file);
    fs::resize_file(path, length);
}

struct Layout {
    const char* name;
    uint64_t length;
    std::vector<Extent> extents;
    uint64_t data_blocks;  // bytes of the blocks that hold data or are stored
};

TEST(SparseInput, PacksUnreadAsItsDenseCopyAndRestoresSparse) {
    const Layout layouts[] = {
        {"holes, a stored tail", 2 * kBlock + 20, {}, 20},
        {"holes, a tail at the threshold", kBlock + 32, {}, 0},
        {"one block, a hole", kBlock, {}, 0},
        {"data in the middle block", 3 * kBlock, {{kBlock, BLOCK_SIZE}}, kBlock},
        {"blocks partly data", 2 * kBlock + 100, {{kBlock + 4096, 4096}, {2 * kBlock + 50, 10}}, kBlock + 100},
        {"a hole and a short tail", 3 * kBlock + 5, {{3 * kBlock, 5}}, 5},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // The same name in two folders: the archives hold it.
        TempDir dir, dense_dir;
        const std::string sparse = dir.file("x.img"), dense = dense_dir.file("x.img");
        make_file(sparse, layout.length, layout.extents, true);
        make_file(dense, layout.length, layout.extents, false);
        const Bytes expected = test_util::read_file(dense);
        const bool holes = holes_in(dir);
        for (const unsigned cpus : cpu_counts()) {
            SCOPED_TRACE(cpus);
            int status = -1;
            const int64_t at_start = bytes_read_so_far();
            test_util::capture_output(
                dir.path(), [&] { return compress_command_with(true, dense.c_str(), "dense.zorv", cpus); }, &status);
            ASSERT_EQ(status, 0);
            const int64_t between = bytes_read_so_far();
            test_util::capture_output(
                dir.path(), [&] { return compress_command_with(true, sparse.c_str(), "sparse.zorv", cpus); }, &status);
            const int64_t at_end = bytes_read_so_far();
            ASSERT_EQ(status, 0);
            ASSERT_EQ(test_util::read_file(dir.file("sparse.zorv")), test_util::read_file(dir.file("dense.zorv")));
            // Only blocks with data are read; the dense copy shows that the count is real.
            if (at_start >= 0 && holes) {
                EXPECT_GE(between - at_start, static_cast<int64_t>(layout.length));
                EXPECT_LE(static_cast<uint64_t>(at_end - between), layout.data_blocks + (1 << 20));
            }
        }
        for (const bool in_order : {false, true}) {
            for (const unsigned cpus : cpu_counts()) {
                SCOPED_TRACE(testing::Message() << "cpus " << cpus << (in_order ? ", in order" : ""));
                TempDir out;
                int status = -1;
                test_util::capture_output(
                    out.path(), [&] { return extract_command_with(dir.file("sparse.zorv").c_str(), cpus, in_order); },
                    &status);
                ASSERT_EQ(status, 0);
                EXPECT_EQ(test_util::read_file(out.file("x.img")), expected);
                // Only the blocks that hold data take room, where the file system has holes.
                if (holes_in(out)) {
                    EXPECT_LE(static_cast<uint64_t>(allocated(out.file("x.img"))), layout.data_blocks + 64 * 1024);
                }
            }
        }
    }
}

// Restoring stops part way: a kept part is as long as what was restored,
// however long its entry says the file is, and its zeros take no room.
TEST(ZeroBlocks, KeptPartEndsWhereRestoringStopped) {
    TempDir dir;
    make_file(dir.file("z.img"), 3 * kBlock, {}, true);
    int status = -1;
    test_util::capture_output(
        dir.path(), [&] { return compress_command_with(false, "z.img", "z.zorv", 1); }, &status);
    ASSERT_EQ(status, 0);
    const Bytes packed = test_util::read_file(dir.file("z.zorv"));
    const size_t first = sizeof ARCHIVE_MAGIC + CHUNK_HEADER_SIZE + 10 + sizeof "z.img";
    const size_t chunk = CHUNK_HEADER_SIZE + zero_block_stream_size(BLOCK_SIZE);
    ASSERT_EQ(packed.size(), first + 3 * chunk);
    const struct {
        const char* name;
        std::function<void(Bytes*)> damage;
        uint64_t kept;
    } cases[] = {
        {"two blocks of three", [&](Bytes* a) { a->resize(first + 2 * chunk); }, 2 * kBlock},
        {"cut in the third", [&](Bytes* a) { a->resize(first + 2 * chunk + 100); }, 2 * kBlock},
        {"announced as 4 GiB - 1", [&](Bytes* a) { store_le32(a->data() + 24, 0xFFFFFFFFu); }, 3 * kBlock},
        {"the second fails its checksum", [&](Bytes* a) { store_le32(a->data() + first + chunk + 8, 1); }, kBlock},
    };
    for (const auto& c : cases) {
        Bytes archive = packed;
        c.damage(&archive);
        test_util::write_file(dir.file("d.zorv"), archive);
        for (const bool in_order : {false, true}) {
            for (const unsigned cpus : cpu_counts()) {
                SCOPED_TRACE(testing::Message() << c.name << ", cpus " << cpus << (in_order ? ", in order" : ""));
                TempDir out;
                const std::string screen = test_util::capture_output(
                    out.path(), [&] { return extract_command_with(dir.file("d.zorv").c_str(), cpus, in_order); },
                    &status);
                ASSERT_EQ(status, -1);
                const auto kept = test_util::kept_parts(screen);
                ASSERT_EQ(kept.size(), 1u) << screen;
                const std::string part = out.file(kept.begin()->first);
                EXPECT_EQ(fs::file_size(part), c.kept);
                const Bytes restored = test_util::read_file(part);
                EXPECT_TRUE(std::all_of(restored.begin(), restored.end(), [](uint8_t b) { return b == 0; }));
                if (holes_in(out)) {
                    EXPECT_LT(allocated(part), 1 << 20);
                }
            }
        }
    }
}

}  // namespace
