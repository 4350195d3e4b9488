// Program sources: the caller's text, and files read a chunk at a time.
#include "grbl/session/program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "grbl/session/job.hpp"

namespace quillrace::grbl {

namespace {

class TextReader final : public LineReader {
public:
    explicit TextReader(JobText text) : text_(std::move(text)), cursor_(text_.text) {}
    bool next(std::string_view& line) override { return cursor_.next(line); }

private:
    JobText text_;
    JobLineCursor cursor_;
};

class TextProgram final : public ProgramSource {
public:
    explicit TextProgram(JobText text) : text_(std::move(text)) {}
    std::unique_ptr<LineReader> open() const override {
        return std::make_unique<TextReader>(text_);
    }

private:
    JobText text_;
};

// An open descriptor, closed with the last source or reader that uses it.
struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { ::close(fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// Reads with pread at a position of its own, so that readers of one file never disturb each
// other. The buffer holds one chunk, and more only while a line is longer than what is left.
class FileReader final : public LineReader {
public:
    FileReader(std::shared_ptr<const Descriptor> fd, std::size_t chunk)
        : fd_(std::move(fd)), chunk_(std::max<std::size_t>(chunk, 1)) {}

    bool next(std::string_view& line) override {
        for (;;) {
            const char* base = buf_.data();
            const void* lf = scan_ < end_ ? std::memchr(base + scan_, '\n', end_ - scan_) : nullptr;
            if (lf) {
                const std::size_t at = static_cast<const char*>(lf) - base;
                line = std::string_view(base + start_, at - start_);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                start_ = scan_ = at + 1;
                return true;
            }
            scan_ = end_;
            if (eof_) {
                // A last line without a line feed keeps a carriage return it ends with, as in
                // text.
                if (start_ == end_) return false;
                line = std::string_view(base + start_, end_ - start_);
                start_ = scan_ = end_;
                return true;
            }
            fill();
        }
    }

private:
    // Moves the unfinished line to the front and reads the next chunk behind it.
    void fill() {
        const std::size_t kept = end_ - start_;
        if (start_ > 0 && kept > 0) std::memmove(buf_.data(), buf_.data() + start_, kept);
        start_ = 0;
        scan_ = end_ = kept;
        if (buf_.size() < kept + chunk_) buf_.resize(kept + chunk_);
        for (;;) {
            const ssize_t n = ::pread(fd_->fd, buf_.data() + end_, chunk_, offset_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw ProgramReadError(fmt::format(
                    "the program could not be read at byte {}: {}", offset_,
                    std::error_code(errno, std::system_category()).message()));
            if (n == 0) eof_ = true;
            end_ += static_cast<std::size_t>(n);
            offset_ += n;
            return;
        }
    }

    std::shared_ptr<const Descriptor> fd_;
    std::size_t chunk_;
    std::vector<char> buf_;
    std::size_t start_ = 0;  // the current line's first byte
    std::size_t scan_ = 0;   // where the search for its line feed goes on
    std::size_t end_ = 0;    // the end of the bytes read
    off_t offset_ = 0;       // the file position of the next read
    bool eof_ = false;
};

class FileProgram final : public ProgramSource {
public:
    FileProgram(std::shared_ptr<const Descriptor> fd, std::size_t chunk)
        : fd_(std::move(fd)), chunk_(chunk) {}
    std::unique_ptr<LineReader> open() const override {
        return std::make_unique<FileReader>(fd_, chunk_);
    }

private:
    std::shared_ptr<const Descriptor> fd_;
    std::size_t chunk_;
};

SessionError open_error(const std::string& path, int error) {
    return SessionError::other(fmt::format(
        "cannot read {}: {}", path, std::error_code(error, std::system_category()).message()));
}

}  // namespace

JobText JobText::copy_of(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    const std::string_view view = *owned;
    return JobText{std::move(owned), view};
}

std::shared_ptr<const ProgramSource> text_program(JobText text) {
    return std::make_shared<const TextProgram>(std::move(text));
}

Expected<std::shared_ptr<const ProgramSource>, SessionError> file_program(const std::string& path) {
    return file_program(path, kProgramChunk);
}

Expected<std::shared_ptr<const ProgramSource>, SessionError> file_program(const std::string& path,
                                                                          std::size_t chunk) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        SessionError e = open_error(path, error);
        errno = error;
        return Unexpected(std::move(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SessionError e = open_error(path, EISDIR);
        errno = EISDIR;
        return Unexpected(std::move(e));
    }
    return std::shared_ptr<const ProgramSource>(descriptor_program(fd, chunk));
}

std::shared_ptr<const ProgramSource> descriptor_program(int fd, std::size_t chunk) {
    return std::make_shared<const FileProgram>(std::make_shared<const Descriptor>(fd), chunk);
}

}  // namespace quillrace::grbl
