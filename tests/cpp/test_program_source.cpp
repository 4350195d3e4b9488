// Program sources: a file read a chunk at a time gives exactly the lines the text gives, and
// files that cannot be opened or read are errors, never a shorter program.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grbl/session/job.hpp"
#include "grbl/session/program.hpp"

using namespace quillrace;
using namespace quillrace::grbl;

namespace {

// A file in a directory of its own, removed with it.
struct TempDir {
    std::filesystem::path dir;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "programXXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(dir); }
    std::string write(const std::string& text) const {
        const auto path = dir / "program.nc";
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
};

Lines read_all(const ProgramSource& program) {
    Lines lines;
    auto reader = program.open();
    for (std::string_view line; reader->next(line);) lines.emplace_back(line);
    return lines;
}

TEST(ProgramSource, FileLinesAreTheTextLinesAtEveryChunkSize) {
    const std::string long_line(300, 'X');
    const std::string texts[] = {
        "",
        "\n",
        "\n\n",
        "G0 X1",                         // no final line feed
        "G0 X1\r\n\r\nG0 X2\r\n",        // CRLF, a CR and its LF split across chunks
        "a\r\r\nb\rc\r",                 // only the CR right before a LF goes with it
        "x\n" + long_line + "\ny\n" + long_line,  // lines longer than a chunk
    };
    TempDir tmp;
    for (const std::string& text : texts) {
        const std::string path = tmp.write(text);
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                        std::size_t{7}, kProgramChunk}) {
            auto file = file_program(path, chunk);
            ASSERT_TRUE(file.has_value());
            EXPECT_EQ(read_all(**file), split_job_lines(text)) << text << " / " << chunk;
        }
        EXPECT_EQ(read_all(*text_program(JobText::copy_of(text))), split_job_lines(text));
    }
}

TEST(ProgramSource, ReadersOfOneFileAreIndependent) {
    TempDir tmp;
    auto file = file_program(tmp.write("a\nb\nc\n"), 2);
    ASSERT_TRUE(file.has_value());
    auto first = (*file)->open();
    std::string_view line;
    ASSERT_TRUE(first->next(line));
    EXPECT_EQ(read_all(**file), (Lines{"a", "b", "c"}));
    ASSERT_TRUE(first->next(line));
    EXPECT_EQ(line, "b");
}

TEST(ProgramSource, FilesThatCannotBeOpenedOrReadAreErrors) {
    TempDir tmp;
    const std::string missing = (tmp.dir / "missing.nc").string();
    auto opened = file_program(missing);
    const int missing_error = errno;
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(missing_error, ENOENT);
    EXPECT_NE(opened.error().message.find(missing), std::string::npos);
    auto directory = file_program(tmp.dir.string());
    const int directory_error = errno;
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory_error, EISDIR);

    // A descriptor whose reads fail (a directory's): the reader throws, and the first pass
    // refuses the program instead of taking it as empty.
    auto unreadable = descriptor_program(::open(tmp.dir.c_str(), O_RDONLY | O_CLOEXEC));
    std::string_view line;
    EXPECT_THROW(unreadable->open()->next(line), ProgramReadError);
    auto checked = check_program(*unreadable, 128);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().message.find("line 1: the program could not be read"),
              std::string::npos)
        << checked.error().message;
}

TEST(ProgramSource, TheFirstPassCountsAndRefusesAsThePreparationDoes) {
    const auto counted = check_program(*text_program(JobText::copy_of("G0 X1\n(c)\n\nG0 X2")), 128);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(*counted, 4u);
    const auto refused = check_program(*text_program(JobText::copy_of("G0 X1\n\nG0 X2 ~\n")), 128);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, SessionError::Kind::InvalidInput);
    EXPECT_NE(refused.error().message.find("line 3"), std::string::npos);
}

}  // namespace
