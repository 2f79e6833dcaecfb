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

TEST(SparseInput, PacksAsItsDenseCopyAndRestoresSparse) {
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
        for (const unsigned cpus : {1u, 4u}) {
            SCOPED_TRACE(cpus);
            int status = -1;
            test_util::capture_output(
                dir.path(), [&] { return compress_command_with(true, dense.c_str(), "dense.zorv", cpus); }, &status);
            ASSERT_EQ(status, 0);
            test_util::capture_output(
                dir.path(), [&] { return compress_command_with(true, sparse.c_str(), "sparse.zorv", cpus); }, &status);
            ASSERT_EQ(status, 0);
            ASSERT_EQ(test_util::read_file(dir.file("sparse.zorv")), test_util::read_file(dir.file("dense.zorv")));
        }
        for (const bool in_order : {false, true}) {
            for (const unsigned cpus : {1u, 4u}) {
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

#if !defined(_WIN32)
// Bytes that the program's read calls took, as the kernel counts them for
// /proc/PID/io (rchar): a shell runs it, waits for it and so holds its
// counts, and reads them itself. -1 where the kernel keeps no such count.
int64_t bytes_read_by_run(const std::string& input, const std::string& archive) {
    const std::string command =
        test_util::zorv_shell_command() + " '" + input + "' '" + archive + "' >/dev/null 2>&1; cat /proc/$$/io";
    std::FILE* shell = popen(command.c_str(), "r");
    if (shell == nullptr) return -1;
    long long count = -1;
    char line[256];
    while (std::fgets(line, sizeof line, shell) != nullptr) std::sscanf(line, "rchar: %lld", &count);
    pclose(shell);
    return count;
}

TEST(SparseInput, HoleIsNotRead) {
    TempDir sparse, dense;
    // 64 MiB of holes, then 1 MiB of data.
    const uint64_t length = 8 * kBlock + (1 << 20);
    const std::vector<Extent> data = {{8 * kBlock, 1 << 20}};
    make_file(sparse.file("x.img"), length, data, true);
    make_file(dense.file("x.img"), length, data, false);
    if (!holes_in(sparse)) GTEST_SKIP() << "no holes here";
    const int64_t dense_read = bytes_read_by_run(dense.file("x.img"), dense.file("x.zorv"));
    if (dense_read < 0) GTEST_SKIP() << "no count of bytes read in /proc/PID/io";
    // The count is real: every byte of the copy was read.
    EXPECT_GE(dense_read, static_cast<int64_t>(length));
    EXPECT_LT(bytes_read_by_run(sparse.file("x.img"), sparse.file("x.zorv")), 16 << 20);
    EXPECT_EQ(test_util::read_file(sparse.file("x.zorv")), test_util::read_file(dense.file("x.zorv")));
}
#endif

// An archive of one file, `size` bytes announced, with the given data chunks.
struct Chunk {
    uint32_t extra;
    bool zeros;  // the stream of `extra` zeros; otherwise one whose checksum fails
};

Bytes archive_of(uint32_t size, const std::vector<Chunk>& chunks) {
    Bytes archive(ARCHIVE_MAGIC, ARCHIVE_MAGIC + sizeof ARCHIVE_MAGIC);
    auto header = [&](uint32_t id, uint32_t options, uint32_t payload, uint32_t sum, uint32_t extra) {
        uint8_t bytes[CHUNK_HEADER_SIZE];
        store_le16(bytes, id);
        store_le16(bytes + 2, options);
        store_le32(bytes + 4, payload);
        store_le32(bytes + 8, sum);
        store_le32(bytes + 12, extra);
        archive.insert(archive.end(), bytes, bytes + sizeof bytes);
    };
    const char name[] = "z.img";
    header(CHUNK_FILE_ENTRY, 0, 10 + sizeof name, 0, 0);
    uint8_t fixed[10] = {};
    store_le32(fixed, size);
    store_le16(fixed + 8, sizeof name);
    archive.insert(archive.end(), fixed, fixed + sizeof fixed);
    archive.insert(archive.end(), name, name + sizeof name);
    for (const Chunk& chunk : chunks) {
        Bytes stream(zero_block_stream_size(chunk.extra));
        zero_block_stream(stream.data(), chunk.extra);
        header(CHUNK_DATA, METHOD_BLOCK, static_cast<uint32_t>(stream.size()), chunk.zeros ? 0 : 1, chunk.extra);
        archive.insert(archive.end(), stream.begin(), stream.end());
    }
    return archive;
}

TEST(ZeroBlocks, AreHolesAndFilesEndWhereRestoringStopped) {
    const uint32_t block = BLOCK_SIZE;
    struct Case {
        const char* name;
        uint32_t size;
        std::vector<Chunk> chunks;
        int status;
        uint64_t length;  // of the file, or of its kept part
    } cases[] = {
        {"whole, a short last block", 2 * block + 40, {{block, true}, {block, true}, {40, true}}, 0, 2 * block + 40},
        {"cut short", 3 * block, {{block, true}, {block, true}}, -1, 2 * block},
        {"announced far beyond its data", 0xFFFFFFFFu, {{block, true}}, -1, block},
        {"a bad chunk after zeros", 2 * block, {{block, true}, {block, false}}, -1, block},
    };
    for (const Case& c : cases) {
        TempDir dir;
        test_util::write_file(dir.file("z.zorv"), archive_of(c.size, c.chunks));
        for (const bool in_order : {false, true}) {
            for (const unsigned cpus : {1u, 4u}) {
                SCOPED_TRACE(testing::Message() << c.name << ", cpus " << cpus << (in_order ? ", in order" : ""));
                TempDir out;
                int status = 0;
                const std::string screen = test_util::capture_output(
                    out.path(), [&] { return extract_command_with(dir.file("z.zorv").c_str(), cpus, in_order); },
                    &status);
                ASSERT_EQ(status, c.status);
                const auto kept = test_util::kept_parts(screen);
                const std::string file = c.status == 0  ? out.file("z.img")
                                         : kept.empty() ? std::string()
                                                        : out.file(kept.begin()->first);
                ASSERT_FALSE(file.empty()) << screen;
                EXPECT_EQ(fs::file_size(file), c.length);
                const Bytes restored = test_util::read_file(file);
                EXPECT_TRUE(std::all_of(restored.begin(), restored.end(), [](uint8_t b) { return b == 0; }));
                if (holes_in(out)) {
                    EXPECT_LT(allocated(file), 1 << 20);
                }
            }
        }
    }
}

}  // namespace
