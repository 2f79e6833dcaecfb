// SPDX-License-Identifier: BSD-2-Clause
// Files of 4 GiB and more: the length's high 32 bits in the entry's reserved
// field, and the archives of a writer that counted in 32 bits, whose entries
// give the length modulo 4 GiB. Inputs are a hole and a 5-byte tail, cheap to
// make; their archives are mostly the stream of a zero block, cheap to hold.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "codec/codec.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr char kTail[] = "tail!";
constexpr uint64_t kTailSize = sizeof kTail - 1;
// Entry chunk of big.bin: header, fixed bytes, the name and its zero.
constexpr uint64_t kEntryChunk = CHUNK_HEADER_SIZE + 10 + 8;

// `size` bytes: a hole, then kTail.
void make_input(const std::string& path, uint64_t size) {
    { std::ofstream create(path, std::ios::binary); }
    fs::resize_file(path, size);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size - kTailSize));
    file.write(kTail, static_cast<std::streamsize>(kTailSize));
}

// The last `count` bytes of such an input.
Bytes input_end(uint64_t count) {
    Bytes end(count, 0);
    std::copy(kTail, kTail + kTailSize, end.end() - kTailSize);
    return end;
}

Bytes file_end(const std::string& path, uint64_t count) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(-static_cast<std::streamoff>(count), std::ios::end);
    Bytes bytes(count);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

Bytes stream_of(const Bytes& block) {
    Bytes stream(block.size() + block.size() / 255 + 1);
    stream.resize(
        static_cast<size_t>(compress_block(block.data(), stream.data(), static_cast<uint32_t>(block.size()))));
    return stream;
}

void put_header(Bytes* out, uint32_t id, uint32_t options, uint32_t size, uint32_t extra) {
    uint8_t h[CHUNK_HEADER_SIZE];
    store_le16(h, id);
    store_le16(h + 2, options);
    store_le32(h + 4, size);
    store_le32(h + 8, 0);
    store_le32(h + 12, extra);
    out->insert(out->end(), h, h + sizeof h);
}

struct Archive {
    Bytes bytes;
    std::vector<size_t> payloads;  // of the data chunks
};

// The archive of big.bin, `size` bytes of make_input, as the writer lays it out.
Archive archive_of(uint64_t size) {
    static const Bytes zero_stream = stream_of(Bytes(BLOCK_SIZE, 0));
    Archive a;
    a.bytes.assign(ARCHIVE_MAGIC, ARCHIVE_MAGIC + sizeof ARCHIVE_MAGIC);
    put_header(&a.bytes, CHUNK_FILE_ENTRY, 0, 18, 0);
    uint8_t fixed[10];
    store_le32(fixed, static_cast<uint32_t>(size));
    store_le32(fixed + 4, static_cast<uint32_t>(size >> 32));
    store_le16(fixed + 8, 8);
    a.bytes.insert(a.bytes.end(), fixed, fixed + sizeof fixed);
    a.bytes.insert(a.bytes.end(), "big.bin", "big.bin" + 8);
    for (uint64_t at = 0; at < size; at += BLOCK_SIZE) {
        const uint32_t length = size - at < BLOCK_SIZE ? static_cast<uint32_t>(size - at) : BLOCK_SIZE;
        const bool last = at + length == size;
        const Bytes stored = last && length < STORE_THRESHOLD ? input_end(length) : Bytes();
        const Bytes stream = !last ? zero_stream : stored.empty() ? stream_of(input_end(length)) : stored;
        put_header(&a.bytes, CHUNK_DATA, stored.empty() ? METHOD_BLOCK : METHOD_STORED,
                   static_cast<uint32_t>(stream.size()), length);
        a.bytes.insert(a.bytes.end(), stream.begin(), stream.end());
        a.payloads.push_back(stream.size());
    }
    return a;
}

std::string figure(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The writer's screen for `size` bytes, speeds left out: the percentages
// and savings of the design, in 64-bit arithmetic.
std::string pack_screen(uint64_t size, const Archive& archive) {
    const std::string label = "big.bin         ";
    std::string screen;
    uint64_t read = 0;
    uint64_t written = kEntryChunk;
    for (size_t payload : archive.payloads) {
        char percent[8];
        std::snprintf(percent, sizeof percent, "%2.i", static_cast<int>(read * 100 / size));
        const int64_t saving = read == 0 ? 0
                                         : (static_cast<int64_t>(read) - static_cast<int64_t>(written)) * 1000 /
                                               static_cast<int64_t>(read);
        screen += "\r" + label + " Progress [" + percent + "%] Saved : " + figure("%.1f", saving / 10.0) +
                  "%  CPU speed :MB/s    ";
        read += read + BLOCK_SIZE <= size ? BLOCK_SIZE : size - read;
        written += CHUNK_HEADER_SIZE + payload;
    }
    const int64_t saving = 1000 - static_cast<int64_t>(written * 1000 / size);
    return screen + "\r" + label + " Completed 100% Saved : " + figure("%2.1f", saving / 10.0) +
           "%  CPU speed :MB/s    \n" + label + " " + std::to_string(size) + " -> " + std::to_string(written) +
           "  big.zorv\n";
}

std::string after_banner(const test_util::RunResult& r) {
    EXPECT_EQ(r.err, "");
    const size_t end = r.out.find('\n');
    return end == std::string::npos ? "" : r.out.substr(end + 1);
}

std::string full_bar() {
    char label[20];
    reader_label("big.bin", label);
    std::string bar = "\n";
    bar.append(label).append(50, '.').append("]\r").append(label).append(50, '#');
    return bar;
}

// Where the test runs under qemu-user, 4 GiB through an emulated codec take
// too long.
bool too_slow_here() { return test_util::kEmulated; }

struct BigCase {
    const char* id;
    uint64_t size;
};

void PrintTo(const BigCase& c, std::ostream* os) { *os << c.id; }

class BigFiles : public ::testing::TestWithParam<BigCase> {};

// The exact archive (reserved holds the high bits: 0, 1, 1), the writer's
// exact figures, and a restore with a full bar.
TEST_P(BigFiles, PackToTheExactArchiveAndRestore) {
    if (too_slow_here()) GTEST_SKIP() << "4 GiB under an emulator";
    const uint64_t size = GetParam().size;
    TempDir dir;
    make_input(dir.file("big.bin"), size);
    const test_util::RunResult pack = test_util::run_zorv({"big.bin", "big.zorv"}, dir.path());
    ASSERT_EQ(pack.status, 0) << pack.out;
    const Archive expected = archive_of(size);
    const Bytes archive = test_util::read_file(dir.file("big.zorv"));
    ASSERT_EQ(archive.size(), expected.bytes.size());
    EXPECT_EQ(load_le32(archive.data() + 24), static_cast<uint32_t>(size));
    EXPECT_EQ(load_le32(archive.data() + 28), static_cast<uint32_t>(size >> 32));
    EXPECT_TRUE(archive == expected.bytes);
    EXPECT_EQ(test_util::without_speeds(after_banner(pack)), pack_screen(size, expected));

    fs::create_directory(dir.file("out"));
    const test_util::RunResult restore = test_util::run_zorv({"-u", "../big.zorv"}, dir.file("out"));
    EXPECT_EQ(restore.status, 0);
    EXPECT_EQ(after_banner(restore), "Archive: ../big.zorv\n" + full_bar() + "\n\n");
    EXPECT_EQ(fs::file_size(dir.file("out/big.bin")), size);
    EXPECT_TRUE(file_end(dir.file("out/big.bin"), BLOCK_SIZE) == input_end(BLOCK_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BigFiles,
                         ::testing::Values(BigCase{"FourGiBLessOne", k4GiB - 1}, BigCase{"FourGiB", k4GiB},
                                           BigCase{"FourGiBAndATail", k4GiB + kTailSize}),
                         [](const ::testing::TestParamInfo<BigCase>& p) { return std::string(p.param.id); });

// Archives as a writer that counted in 32 bits left them: reserved 0 and the
// length modulo 4 GiB. 40 MiB + 5 bytes past 4 GiB: five blocks fill the
// announced size, the sixth would pass it.
constexpr uint64_t kPast = k4GiB + 40 * (uint64_t{1} << 20) + kTailSize;
constexpr uint64_t kAnnounced = kPast - k4GiB;

struct WrappedCase {
    const char* id;
    uint64_t size;
    bool drop_a_block;  // the chunks no longer add up to a whole multiple of 4 GiB
    bool in_order;      // read as from a pipe
    int status;
};

void PrintTo(const WrappedCase& c, std::ostream* os) { *os << c.id; }

class WrappedLength : public ::testing::TestWithParam<WrappedCase> {};

TEST_P(WrappedLength, RestoredWholeOnlyWhereTheArchiveSeeks) {
    const WrappedCase& c = GetParam();
    if (too_slow_here()) GTEST_SKIP() << "4 GiB under an emulator";
    Bytes archive = archive_of(c.size).bytes;
    store_le32(archive.data() + 28, 0);
    if (c.drop_a_block) {
        const size_t first = kEntryChunk + sizeof ARCHIVE_MAGIC;
        archive.erase(archive.begin() + static_cast<std::ptrdiff_t>(first),
                      archive.begin() + static_cast<std::ptrdiff_t>(first + CHUNK_HEADER_SIZE +
                                                                    load_le32(archive.data() + first + 4)));
    }
    TempDir dir;
    test_util::write_file(dir.file("x.zorv"), archive);
    int status = 0;
    const std::string screen = test_util::capture_output(
        dir.path(), [&] { return extract_command_with("x.zorv", 4, c.in_order); }, &status);
    EXPECT_EQ(status, c.status);
    const std::string head = "Archive: x.zorv\n" + full_bar();
    if (c.status == 0) {
        EXPECT_EQ(screen, head + "\n\n");
        EXPECT_EQ(fs::file_size(dir.file("big.bin")), c.size);
        EXPECT_TRUE(file_end(dir.file("big.bin"), BLOCK_SIZE) == input_end(BLOCK_SIZE));
        return;
    }
    // The five blocks that the entry announced, and not a byte more.
    const auto kept = test_util::kept_parts(screen);
    ASSERT_EQ(kept.size(), 1u) << screen;
    EXPECT_EQ(test_util::without_temporary_names(screen),
              head + "\nError: data exceeds the size of big.bin. Aborted.\n" +
                  "Kept the restored part of big.bin as zorv-partial.XXXXXX.\n\n\n");
    EXPECT_EQ(fs::file_size(dir.file(kept.begin()->first)), kAnnounced - kTailSize);
    EXPECT_FALSE(test_util::file_exists(dir.file("big.bin")));
}

INSTANTIATE_TEST_SUITE_P(Archives, WrappedLength,
                         ::testing::Values(
                             // file_size 0: the entry of an empty file, until data comes.
                             WrappedCase{"FourGiBAnnouncedAsEmpty", k4GiB, false, false, 0},
                             WrappedCase{"PastFourGiB", kPast, false, false, 0},
                             WrappedCase{"PastFourGiBFromAPipe", kPast, false, true, -1},
                             WrappedCase{"PastFourGiBBlockMissing", kPast, true, false, -1}),
                         [](const ::testing::TestParamInfo<WrappedCase>& p) { return std::string(p.param.id); });

}  // namespace
