#include "lumidrift/sim/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <streambuf>

namespace lumidrift::sim {

std::string io_reason(int err) {
    std::string s = std::strerror(err);
    switch (err) {
        case ENOENT:
            return s + "; check that the directory exists";
        case EACCES:
        case EPERM:
        case EROFS:
            return s + "; check the permissions, or write somewhere else";
        case ENOSPC:
        case EDQUOT:
            return s + "; free some space or write somewhere else";
        case EISDIR:
            return s + "; give a file name, not a directory";
        default:
            return s;
    }
}

namespace {

// "" or what is wrong.
std::string read_into(const std::string& path, std::uintmax_t max_bytes, std::string& contents) {
    contents.clear();
    if (path.empty()) return "an empty file name; give the path of a file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return io_reason(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_reason(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory; give a file";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file (a device, pipe or socket); give a file";
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes)
        return "it has " + std::to_string(size) + " bytes, more than the " + std::to_string(max_bytes >> 20) +
               " MiB such a file may have";
    contents.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // A file that grows while it is read is read up to the size that was checked.
    while (done < contents.size()) {
        const ssize_t n = ::read(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_reason(errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    contents.resize(done);
    return {};
}

}  // namespace

Expected<std::string> read_input_file(const std::string& path, std::uintmax_t max_bytes) {
    std::string contents;
    if (std::string e = read_into(path, max_bytes, contents); !e.empty()) return Error{std::move(e)};
    return contents;
}

// Existing regular files are compared by identity, so links to one file match. If neither path
// exists, as for outputs not yet created, the resolved paths are compared; a failure to resolve
// counts as different.
bool same_file(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ea, eb;
    const auto sa = fs::status(a, ea), sb = fs::status(b, eb);
    const bool ra = !ea && fs::is_regular_file(sa), rb = !eb && fs::is_regular_file(sb);
    if (ra && rb) {
        std::error_code e;
        return fs::equivalent(a, b, e);
    }
    if (ra != rb || fs::exists(sa) || fs::exists(sb)) return false;  // one exists, or devices
    std::error_code ca, cb;
    const auto pa = fs::weakly_canonical(a, ca), pb = fs::weakly_canonical(b, cb);
    return !ca && !cb && pa == pb;
}

struct OutputFile::Buffer : std::streambuf {
    int fd = -1;
    int error = 0;  // errno of the first failure
    std::string message;
    std::uint64_t written = 0;
    bool closed = false;
    std::array<char, 1 << 16> data{};

    Buffer() { setp(data.data(), data.data() + data.size()); }

    bool drain() {
        const char* p = pbase();
        std::size_t left = static_cast<std::size_t>(pptr() - pbase());
        // Rewinds the put area before writing, so there is room again even if the write fails and
        // the bytes are lost. setp() moves only the pointers; p and left still describe the data.
        setp(data.data(), data.data() + data.size());
        if (fd < 0 || failed()) return false;
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write() that returns 0 sets no errno, so it is recorded as a full disk;
                // retrying could loop forever.
                error = n < 0 ? errno : ENOSPC;
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
            written += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    bool failed() const { return error != 0 || !message.empty(); }
    std::uint64_t pending() const { return static_cast<std::uint64_t>(pptr() - pbase()); }

    // drain() empties the put area first, so storing c cannot run past its end. An eof argument
    // asks for a flush alone, and not_eof() keeps that from looking like a failure.
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }
};

OutputFile::OutputFile(std::string path) : path_(std::move(path)), buffer_(std::make_unique<Buffer>()) {
    buffer_->fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (buffer_->fd < 0) buffer_->error = errno;
    stream_ = std::make_unique<std::ostream>(buffer_.get());
}

OutputFile::~OutputFile() { close(); }

std::ostream& OutputFile::stream() { return *stream_; }

// Bytes still buffered count too: after 70000 single characters, 65536 are written and 4464
// pending.
std::uint64_t OutputFile::bytes_written() const { return buffer_->written + buffer_->pending(); }

bool OutputFile::failed() const { return buffer_->failed() || !*stream_; }

// A second call just repeats the result. Call it before destruction to learn of a late write
// error, since the destructor drops the result.
bool OutputFile::close() {
    Buffer& b = *buffer_;
    if (!b.closed) {
        b.closed = true;
        if (!b.failed()) b.drain();
        if (b.fd >= 0) {
            if (::close(b.fd) != 0 && !b.failed()) b.error = errno;
            b.fd = -1;
        }
    }
    return !b.failed();
}

std::string OutputFile::error() const {
    const Buffer& b = *buffer_;
    if (!b.message.empty()) return b.message;
    if (b.error) return "cannot write " + path_ + ": " + io_reason(b.error);
    if (!*stream_) return "cannot write " + path_ + ": the output stream failed";
    return {};
}

void OutputFile::fail_with(std::string message) {
    if (buffer_->failed()) return;
    buffer_->drain();  // what came before the stop is kept
    if (buffer_->failed()) return;
    // Set after the drain, because drain() refuses to write once a message exists. The badbit then
    // makes further output to the stream a no-op.
    buffer_->message = std::move(message);
    stream_->setstate(std::ios::badbit);
}

}  // namespace lumidrift::sim
