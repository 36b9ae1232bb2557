#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "lumidrift/sim/expected.hpp"

// Files the simulator's tools read and write, with one rule for all of them: inputs are regular
// files of a bounded size, outputs report the first failed write with the file and the reason.
namespace lumidrift::sim {

// Largest inputs read whole: an image (its debug information included) and a stimulus text.
inline constexpr std::uintmax_t kMaxImageBytes = 64ull << 20;
inline constexpr std::uintmax_t kMaxTextBytes = 16ull << 20;

// Reads the whole file. Fails with what is wrong, for the caller to put after the file's name: it
// does not exist, is a directory or device rather than a regular file, is larger than
// `max_bytes`, or cannot be read.
Expected<std::string> read_input_file(const std::string& path, std::uintmax_t max_bytes);

// " (reason); what to do" for a failed open or write, from errno.
std::string io_reason(int err);

// True when both paths name the same existing regular file, or the same path where either does
// not exist yet. Devices (/dev/null) may be named by several outputs.
bool same_file(const std::string& a, const std::string& b);

// An output file written through a std::ostream that remembers the first failed write (a full
// disk, /dev/full, a closed pipe) and its reason. Every write after it is dropped.
class OutputFile {
public:
    // Opens the file for writing from its start (created or truncated).
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    std::ostream& stream();
    const std::string& path() const { return path_; }
    std::uint64_t bytes_written() const;
    // A write (or the open) has failed.
    bool failed() const;
    // Flushes and closes the file; false when any write, the flush or the close failed. Further
    // calls return the same answer.
    bool close();
    // "cannot write PATH: reason; what to do" once failed(), else "".
    std::string error() const;
    // Stops the file with a message of the caller's own ("the trace reached --trace-limit").
    void fail_with(std::string message);

private:
    struct Buffer;
    std::string path_;
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

}  // namespace lumidrift::sim
