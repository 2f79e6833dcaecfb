// SPDX-License-Identifier: BSD-2-Clause
// Typed names that Windows opens under another spelling: it drops the
// trailing dots and spaces of a path's last part. The archive stores, and
// -f replaces, the file Windows opened; on Linux such a name is a name of
// its own and every row keeps it.

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using test_util::TempDir;

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The stored name of an archive the writer made: name_length at 32, the name at 34.
std::string stored_name_of(const std::vector<uint8_t>& archive) {
    if (archive.size() < 35) return "";
    const size_t length = archive[32] + archive[33] * 256u;
    return std::string(archive.begin() + 34, archive.begin() + 34 + length - 1);
}

// `path` with '/' as the system's separator, as a user there types it.
std::string typed(std::string path) {
    if (kWindows) {
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
    }
    return path;
}

#if defined(_WIN32)
// The names below `dir` that end in a dot or a space. Each is removed
// through \\?\, the one way to it: ordinary calls cannot, and the test's
// folder could not go.
std::vector<std::string> odd_names(const std::string& dir) {
    std::vector<fs::path> odd;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && (name.back() == '.' || name.back() == ' ')) odd.push_back(entry.path());
    }
    std::vector<std::string> names;
    for (const fs::path& path : odd) {
        names.push_back(path.filename().string());
        std::wstring whole = L"\\\\?\\" + fs::absolute(path).wstring();
        for (wchar_t& c : whole) {
            if (c == L'/') c = L'\\';
        }
        DeleteFileW(whole.c_str());
    }
    return names;
}
#endif

TEST(Spelling, InputIsStoredAsOpenedAndRestores) {
    for (const std::string input : {"notes.txt.", "notes.txt ", "notes.txt. .", "sub/notes.txt."}) {
        SCOPED_TRACE(input);
        TempDir dir;
        fs::create_directory(dir.file("sub"));
        const std::string opened = kWindows ? "notes.txt" : fs::path(input).filename().string();
        const std::string source = (input.rfind("sub/", 0) == 0 ? "sub/" : "") + opened;
        test_util::write_file(dir.file(source), std::string("kept words"));
        ASSERT_EQ(test_util::run_zorv({typed(input), "a.zorv"}, dir.path()).status, 0);
        EXPECT_EQ(stored_name_of(test_util::read_file(dir.file("a.zorv"))), opened);

        fs::remove(dir.file(source));
        const auto restore = test_util::run_zorv({"-u", "a.zorv"}, dir.path());
        EXPECT_EQ(restore.status, 0) << restore.out;
        EXPECT_EQ(test_util::read_file(dir.file(opened)), test_util::bytes_of("kept words"));
    }
}

// sub/keep and keep hold "old" at the start of each row. `made` is the file
// that gets the archive on Windows (none: the run is refused); on Linux it
// is always the output as typed.
TEST(Spelling, OutputIsTheFileWindowsOpens) {
    const struct {
        bool force;
        const char* output;
        const char* made;
    } cases[] = {
        {true, "sub/keep.", "sub/keep"}, {true, "sub/keep ", "sub/keep"}, {true, "sub/keep. .", "sub/keep"},
        {true, "keep.", "keep"},         {false, "sub/keep.", nullptr},   {false, "sub/new.", "sub/new"},
    };
    TempDir model;
    test_util::write_file(model.file("in.txt"), std::string("data"));
    ASSERT_EQ(test_util::run_zorv({"in.txt", "in.zorv"}, model.path()).status, 0);
    const auto archive = test_util::read_file(model.file("in.zorv"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        fs::create_directory(dir.file("sub"));
        test_util::write_file(dir.file("in.txt"), std::string("data"));
        for (const char* old : {"keep", "sub/keep"}) test_util::write_file(dir.file(old), std::string("old"));
        std::vector<std::string> args = {"in.txt", typed(c.output)};
        if (c.force) args.insert(args.begin(), "-f");
        const auto r = test_util::run_zorv(args, dir.path());

        const std::string made = kWindows ? (c.made != nullptr ? c.made : "") : c.output;
        EXPECT_EQ(r.status, made.empty() ? 255 : 0) << r.out;
        if (!made.empty()) {
            EXPECT_TRUE(test_util::read_file(dir.file(made)) == archive);
        }
        for (const char* old : {"keep", "sub/keep"}) {
            if (made != old) {
                EXPECT_EQ(test_util::read_file(dir.file(old)), test_util::bytes_of("old")) << old;
            }
        }
#if defined(_WIN32)
        EXPECT_TRUE(odd_names(dir.path()).empty());
#endif
        EXPECT_TRUE(test_util::temporary_files(dir.path()).empty());
    }
}

}  // namespace
