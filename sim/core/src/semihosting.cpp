#include "lumidrift/sim/core/semihosting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "lumidrift/sim/core/machine.hpp"
#include "lumidrift/sim/hex.hpp"

namespace lumidrift::sim {

namespace {

using R = DebugTarget::Reg;

constexpr std::uint32_t kFail = 0xFFFF'FFFF;           // -1, the answer of a call that failed
constexpr std::size_t kMaxName = 1024;                 // longest file name a call may pass
constexpr std::size_t kMaxWrite0 = 64 * 1024;          // longest string SYS_WRITE0 prints
constexpr std::size_t kMaxTransfer = 1u << 20;         // largest SYS_READ/SYS_WRITE of one call
constexpr std::size_t kMaxHandles = 64;                // handles of every kind at once
constexpr Picoseconds kCentisecondPs = kPsPerS / 100;  // SYS_CLOCK's unit
constexpr mode_t kNewFileMode = 0644;
constexpr std::string_view kConsoleName = ":tt";
constexpr std::string_view kFeaturesName = ":semihosting-features";
// The extension bits this service offers: SYS_EXIT_EXTENDED and ":tt" opened for append as stderr.
constexpr std::array<std::uint8_t, 5> kFeatures = {'S', 'H', 'F', 'B', 0x03};

constexpr unsigned kModes = 12;  // SYS_OPEN's modes 0-11: r, rb, r+, r+b, w, wb, w+, w+b, a, ab, a+, a+b

std::string errno_text(int e) { return std::strerror(e); }

struct Handle {
    enum class Kind { ConsoleIn, ConsoleOut, ConsoleErr, File, Features } kind;
    int fd = -1;
    std::size_t features_at = 0;  // read position in the features block
};

}  // namespace

std::string FirmwareExit::describe() const {
    if (application_exit())
        return "the firmware exited with status " + std::to_string(static_cast<std::int32_t>(subcode));
    return "the firmware stopped with reason " + hex32(reason) + " (subcode " + std::to_string(subcode) + ")";
}

struct Semihosting::Impl {
    Machine& m;
    SemihostingOptions options;
    int root_fd = -1;
    std::optional<FirmwareExit> exit;
    std::vector<std::optional<Handle>> handles;  // handle h is handles[h - 1]
    std::string input;
    std::size_t input_at = 0;
    std::uint32_t last_errno = 0;
    std::uint64_t bytes_written = 0;
    std::int64_t start_time = 0;  // host time (seconds since 1970) when the service started
    std::vector<std::string> reported;

    Impl(Machine& machine, SemihostingOptions o) : m(machine), options(std::move(o)) {
        input = options.console_input;
        start_time =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
    }
    ~Impl() {
        close_all();
        if (root_fd >= 0) ::close(root_fd);
    }

    void close_all() {
        for (auto& h : handles)
            if (h && h->fd >= 0) ::close(h->fd);
        handles.clear();
    }

    // --- reporting ---
    void report(Diagnostic::Kind kind, std::string message) {
        m.diagnostics().report(Diagnostic{kind, m.now(), "semihosting", std::move(message)});
    }
    std::uint32_t fail(int e, std::string message = {}) {
        last_errno = static_cast<std::uint32_t>(e);
        if (!message.empty()) report(Diagnostic::Kind::FirmwareError, std::move(message));
        return kFail;
    }

    // --- the firmware's memory: parameter blocks and buffers in flash or SRAM ---
    static bool in_region(std::uint32_t addr, std::size_t len, std::uint32_t base, std::uint32_t size) {
        return addr >= base && addr - base <= size && len <= size - (addr - base);
    }
    static bool readable(std::uint32_t addr, std::size_t len) {
        return in_region(addr, len, kFlashBase, kFlashSize) || in_region(addr, len, kSramBase, kSramSize);
    }
    static bool writable(std::uint32_t addr, std::size_t len) { return in_region(addr, len, kSramBase, kSramSize); }

    bool read(std::uint32_t addr, std::span<std::uint8_t> out) {
        return readable(addr, out.size()) && m.read_memory(addr, out);
    }
    bool write(std::uint32_t addr, std::span<const std::uint8_t> in) {
        return writable(addr, in.size()) && m.write_memory(addr, in);
    }
    std::optional<std::uint32_t> word(std::uint32_t addr) {
        std::array<std::uint8_t, 4> b{};
        if (!read(addr, b)) return std::nullopt;
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    }
    bool put_word(std::uint32_t addr, std::uint32_t v) {
        const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        return write(addr, b);
    }
    // The `n` words of the parameter block at `addr`, or nullopt (reported) when it is not in memory.
    template <std::size_t N>
    std::optional<std::array<std::uint32_t, N>> block(std::uint32_t addr, std::string_view op) {
        std::array<std::uint32_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            const auto w = word(addr + static_cast<std::uint32_t>(4 * i));
            if (!w || addr + 4 * i < addr) {
                fail(EFAULT, std::string(op) + ": the parameter block at " + hex32(addr) +
                                 " is not in flash or SRAM; the call fails with -1");
                return std::nullopt;
            }
            out[i] = *w;
        }
        return out;
    }
    std::optional<std::string> text(std::uint32_t addr, std::uint32_t len, std::string_view op) {
        if (len > kMaxName) {
            fail(ENAMETOOLONG, std::string(op) + ": a name of " + std::to_string(len) + " bytes is longer than " +
                                   std::to_string(kMaxName) + "; the call fails with -1");
            return std::nullopt;
        }
        std::string s(len, '\0');
        if (!read(addr, std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()))) {
            fail(EFAULT, std::string(op) + ": the name at " + hex32(addr) + " is not in flash or SRAM");
            return std::nullopt;
        }
        return s;
    }

    Subscribers<SemihostStream, std::string_view> outputs;
    void output(SemihostStream stream, std::string_view bytes) {
        if (bytes.empty()) return;
        outputs(stream, bytes);
    }

    // --- handles ---
    Handle* handle(std::uint32_t h) {
        if (h == 0 || h > handles.size() || !handles[h - 1]) return nullptr;
        return &*handles[h - 1];
    }
    std::uint32_t add_handle(Handle h) {
        for (std::size_t i = 0; i < handles.size(); ++i)
            if (!handles[i]) {
                handles[i] = h;
                return static_cast<std::uint32_t>(i + 1);
            }
        if (handles.size() >= kMaxHandles) {
            if (h.fd >= 0) ::close(h.fd);
            return fail(EMFILE, "SYS_OPEN: " + std::to_string(kMaxHandles) +
                                    " handles are open; close one before opening another");
        }
        handles.push_back(h);
        return static_cast<std::uint32_t>(handles.size());
    }
    unsigned open_files() const {
        return static_cast<unsigned>(std::count_if(handles.begin(), handles.end(),
                                                   [](const auto& h) { return h && h->kind == Handle::Kind::File; }));
    }

    // --- the file root: every name is a path below it, each directory opened without following a
    // symbolic link, so that no name reaches outside ---
    struct Place {
        int dir = -1;  // owned
        std::string leaf;
        Place() = default;
        Place(Place&& o) noexcept : dir(std::exchange(o.dir, -1)), leaf(std::move(o.leaf)) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (dir >= 0) ::close(dir);
        }
    };
    // nullopt (errno and report done) when the name may not be used.
    std::optional<Place> resolve(const std::string& name, std::string_view op) {
        if (root_fd < 0)
            return fail(EACCES, std::string(op) + ": file operations need --semihosting-root DIR; \"" + name +
                                    "\" was refused (only \":tt\" is open without it)"),
                   std::nullopt;
        if (name.empty() || name.find('\0') != std::string::npos)
            return fail(EINVAL, std::string(op) + ": an empty name or one with a NUL byte was refused"), std::nullopt;
        if (name.front() == '/')
            return fail(EACCES, std::string(op) + ": \"" + name +
                                    "\" is an absolute path; names are relative to --semihosting-root"),
                   std::nullopt;
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at <= name.size()) {
            const std::size_t slash = std::min(name.find('/', at), name.size());
            const std::string part = name.substr(at, slash - at);
            at = slash + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..")
                return fail(EACCES, std::string(op) + ": \"" + name +
                                        "\" goes up with '..'; names stay inside --semihosting-root"),
                       std::nullopt;
            parts.push_back(part);
        }
        if (parts.empty()) return fail(EINVAL, std::string(op) + ": \"" + name + "\" names no file"), std::nullopt;
        Place p;
        p.dir = ::dup(root_fd);
        if (p.dir < 0) return fail(errno, std::string(op) + ": " + errno_text(errno)), std::nullopt;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const int next = ::openat(p.dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                const int e = errno;
                struct stat st {};
                const bool link =
                    ::fstatat(p.dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                if (link)
                    return fail(EACCES, std::string(op) + ": \"" + name + "\" goes through the symbolic link \"" +
                                            parts[i] + "\"; links are not followed inside --semihosting-root"),
                           std::nullopt;
                last_errno = static_cast<std::uint32_t>(e);
                return std::nullopt;
            }
            ::close(p.dir);
            p.dir = next;
        }
        p.leaf = parts.back();
        return p;
    }

    // --- the operations ---
    std::uint32_t sys_open(std::uint32_t param) {
        const auto b = block<3>(param, "SYS_OPEN");
        if (!b) return kFail;
        const auto [name_at, mode, len] = *b;
        const auto name = text(name_at, len, "SYS_OPEN");
        if (!name) return kFail;
        if (mode >= kModes) return fail(EINVAL, "SYS_OPEN: mode " + std::to_string(mode) + " is not 0-11");
        if (*name == kConsoleName) {
            const Handle::Kind k = mode < 4   ? Handle::Kind::ConsoleIn
                                   : mode < 8 ? Handle::Kind::ConsoleOut
                                              : Handle::Kind::ConsoleErr;
            return add_handle({k});
        }
        if (*name == kFeaturesName) {
            if (mode >= 2) return fail(EACCES, "SYS_OPEN: \":semihosting-features\" opens for reading only");
            return add_handle({Handle::Kind::Features});
        }
        auto place = resolve(*name, "SYS_OPEN");
        if (!place) return kFail;
        if (open_files() >= options.max_open_files)
            return fail(EMFILE, "SYS_OPEN: " + std::to_string(options.max_open_files) +
                                    " files are open (the cap); \"" + *name +
                                    "\" was refused. Close files the firmware no longer needs");
        static constexpr int kByMode[] = {O_RDONLY,
                                          O_RDWR,
                                          O_WRONLY | O_CREAT | O_TRUNC,
                                          O_RDWR | O_CREAT | O_TRUNC,
                                          O_WRONLY | O_CREAT | O_APPEND,
                                          O_RDWR | O_CREAT | O_APPEND};
        const int flags = kByMode[mode / 2] | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        const int fd = ::openat(place->dir, place->leaf.c_str(), flags, kNewFileMode);
        if (fd < 0) {
            const int e = errno;
            if (e == ELOOP)
                return fail(EACCES, "SYS_OPEN: \"" + *name +
                                        "\" is a symbolic link; links are not followed inside --semihosting-root");
            last_errno = static_cast<std::uint32_t>(e);
            return kFail;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return fail(EACCES, "SYS_OPEN: \"" + *name + "\" is no regular file");
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return add_handle({Handle::Kind::File, fd});
    }

    std::uint32_t sys_close(std::uint32_t param) {
        const auto b = block<1>(param, "SYS_CLOSE");
        if (!b) return kFail;
        Handle* h = handle((*b)[0]);
        if (!h) return fail(EBADF);
        if (h->fd >= 0) ::close(h->fd);
        handles[(*b)[0] - 1].reset();
        return 0;
    }

    std::uint32_t sys_write(std::uint32_t param) {
        const auto b = block<3>(param, "SYS_WRITE");
        if (!b) return kFail;
        const auto [hn, buf, len] = *b;
        Handle* h = handle(hn);
        if (!h) return fail(EBADF), len;
        if (len > kMaxTransfer)
            return fail(EINVAL, "SYS_WRITE: " + std::to_string(len) + " bytes in one call; at most " +
                                    std::to_string(kMaxTransfer)),
                   len;
        std::string data(len, '\0');
        if (!read(buf, std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size())))
            return fail(EFAULT, "SYS_WRITE: the buffer at " + hex32(buf) + " (" + std::to_string(len) +
                                    " bytes) is not in flash or SRAM"),
                   len;
        switch (h->kind) {
            case Handle::Kind::ConsoleOut:
            case Handle::Kind::ConsoleErr:
                output(h->kind == Handle::Kind::ConsoleErr ? SemihostStream::Stderr : SemihostStream::Stdout, data);
                return 0;
            case Handle::Kind::File: {
                std::size_t n = data.size();
                if (bytes_written + n > options.max_bytes_written) {
                    n = static_cast<std::size_t>(options.max_bytes_written - bytes_written);
                    report(Diagnostic::Kind::FirmwareError,
                           "SYS_WRITE: the firmware wrote " + std::to_string(options.max_bytes_written) +
                               " bytes into files, the cap of a run; the rest is not written");
                    last_errno = ENOSPC;
                }
                const ssize_t w = n ? ::write(h->fd, data.data(), n) : 0;
                if (w < 0) return fail(errno), len;
                bytes_written += static_cast<std::uint64_t>(w);
                return len - static_cast<std::uint32_t>(w);
            }
            case Handle::Kind::ConsoleIn:
            case Handle::Kind::Features:
                break;
        }
        return fail(EBADF), len;
    }

    std::uint32_t sys_read(std::uint32_t param) {
        const auto b = block<3>(param, "SYS_READ");
        if (!b) return kFail;
        const auto [hn, buf, len] = *b;
        Handle* h = handle(hn);
        if (!h) return fail(EBADF), len;
        if (len > kMaxTransfer || !writable(buf, len))
            return fail(EFAULT, "SYS_READ: the buffer at " + hex32(buf) + " (" + std::to_string(len) +
                                    " bytes) is not in SRAM"),
                   len;
        std::string data;
        switch (h->kind) {
            case Handle::Kind::ConsoleIn: {
                const std::size_t n = std::min<std::size_t>(len, input.size() - input_at);
                data = input.substr(input_at, n);
                input_at += n;
                break;
            }
            case Handle::Kind::Features: {
                const std::size_t n = std::min<std::size_t>(len, kFeatures.size() - h->features_at);
                data.assign(kFeatures.begin() + static_cast<std::ptrdiff_t>(h->features_at),
                            kFeatures.begin() + static_cast<std::ptrdiff_t>(h->features_at + n));
                h->features_at += n;
                break;
            }
            case Handle::Kind::File: {
                data.resize(len);
                const ssize_t r = ::read(h->fd, data.data(), len);
                if (r < 0) return fail(errno), len;
                data.resize(static_cast<std::size_t>(r));
                break;
            }
            case Handle::Kind::ConsoleOut:
            case Handle::Kind::ConsoleErr:
                return fail(EBADF), len;
        }
        write(buf, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
        return len - static_cast<std::uint32_t>(data.size());
    }

    std::uint32_t sys_readc() {
        if (input_at >= input.size()) return kFail;
        return static_cast<std::uint8_t>(input[input_at++]);
    }

    std::uint32_t sys_istty(std::uint32_t param) {
        const auto b = block<1>(param, "SYS_ISTTY");
        if (!b) return kFail;
        Handle* h = handle((*b)[0]);
        if (!h) return fail(EBADF);
        return h->kind == Handle::Kind::File || h->kind == Handle::Kind::Features ? 0 : 1;
    }

    std::uint32_t sys_seek(std::uint32_t param) {
        const auto b = block<2>(param, "SYS_SEEK");
        if (!b) return kFail;
        Handle* h = handle((*b)[0]);
        if (!h) return fail(EBADF);
        if (h->kind == Handle::Kind::Features) {
            h->features_at = std::min<std::size_t>((*b)[1], kFeatures.size());
            return 0;
        }
        if (h->kind != Handle::Kind::File) return fail(ESPIPE);
        if (::lseek(h->fd, static_cast<off_t>((*b)[1]), SEEK_SET) < 0) return fail(errno);
        return 0;
    }

    std::uint32_t sys_flen(std::uint32_t param) {
        const auto b = block<1>(param, "SYS_FLEN");
        if (!b) return kFail;
        Handle* h = handle((*b)[0]);
        if (!h) return fail(EBADF);
        if (h->kind == Handle::Kind::Features) return static_cast<std::uint32_t>(kFeatures.size());
        if (h->kind != Handle::Kind::File) return fail(EINVAL);
        struct stat st {};
        if (::fstat(h->fd, &st) != 0) return fail(errno);
        return static_cast<std::uint32_t>(std::min<off_t>(st.st_size, 0x7FFF'FFFF));
    }

    std::uint32_t sys_tmpnam(std::uint32_t param) {
        const auto b = block<3>(param, "SYS_TMPNAM");
        if (!b) return kFail;
        const auto [buf, id, len] = *b;
        if (id > 255) return fail(EINVAL, "SYS_TMPNAM: the identifier " + std::to_string(id) + " is not 0-255");
        char name[32];
        std::snprintf(name, sizeof name, "lumidrift-tmp-%03u", static_cast<unsigned>(id));
        const std::size_t n = std::strlen(name) + 1;
        if (n > len) return fail(EINVAL);
        if (!write(buf, std::span(reinterpret_cast<const std::uint8_t*>(name), n)))
            return fail(EFAULT, "SYS_TMPNAM: the buffer at " + hex32(buf) + " is not in SRAM");
        return 0;
    }

    std::uint32_t sys_remove(std::uint32_t param) {
        const auto b = block<2>(param, "SYS_REMOVE");
        if (!b) return kFail;
        const auto name = text((*b)[0], (*b)[1], "SYS_REMOVE");
        if (!name) return last_errno;
        const auto place = resolve(*name, "SYS_REMOVE");
        if (!place) return last_errno;
        if (::unlinkat(place->dir, place->leaf.c_str(), 0) != 0) return last_errno = static_cast<std::uint32_t>(errno);
        return 0;
    }

    std::uint32_t sys_rename(std::uint32_t param) {
        const auto b = block<4>(param, "SYS_RENAME");
        if (!b) return kFail;
        const auto from = text((*b)[0], (*b)[1], "SYS_RENAME");
        const auto to = from ? text((*b)[2], (*b)[3], "SYS_RENAME") : std::nullopt;
        if (!to) return last_errno;
        const auto a = resolve(*from, "SYS_RENAME");
        const auto c = a ? resolve(*to, "SYS_RENAME") : std::nullopt;
        if (!c) return last_errno;
        if (::renameat(a->dir, a->leaf.c_str(), c->dir, c->leaf.c_str()) != 0)
            return last_errno = static_cast<std::uint32_t>(errno);
        return 0;
    }

    std::uint32_t sys_elapsed(std::uint32_t param) {
        const std::uint64_t ticks = m.now() / (kPsPerS / kTicksPerSecond);
        if (!put_word(param, static_cast<std::uint32_t>(ticks)) ||
            !put_word(param + 4, static_cast<std::uint32_t>(ticks >> 32)))
            return fail(EFAULT, "SYS_ELAPSED: the result block at " + hex32(param) + " is not in SRAM");
        return 0;
    }

    std::uint32_t sys_get_cmdline(std::uint32_t param) {
        const auto b = block<2>(param, "SYS_GET_CMDLINE");
        if (!b) return kFail;
        const auto [buf, len] = *b;
        const std::string& s = options.cmdline;
        if (s.size() + 1 > len) return fail(EINVAL);
        if (!write(buf, std::span(reinterpret_cast<const std::uint8_t*>(s.c_str()), s.size() + 1)) ||
            !put_word(param + 4, static_cast<std::uint32_t>(s.size())))
            return fail(EFAULT, "SYS_GET_CMDLINE: the buffer at " + hex32(buf) + " is not in SRAM");
        return 0;
    }

    // The heap from the end of the static data to the stack's reserve; the stack from the top of
    // SRAM down. Zero for what the image's symbols do not tell (the C library then uses its own).
    std::uint32_t sys_heapinfo(std::uint32_t param) {
        const auto at = word(param);
        auto first = [this](std::initializer_list<std::string_view> names) -> std::uint32_t {
            for (auto n : names)
                if (auto v = m.symbol(n)) return *v;
            return 0;
        };
        const std::uint32_t heap_base = first({"__heap_start__", "__HeapBase", "_end", "end", "__end__"});
        const std::uint32_t stack_base = first({"_estack", "__StackTop", "__stack"});
        std::uint32_t stack_limit = first({"__StackLimit"});
        if (!stack_limit && stack_base)
            if (auto size = m.symbol("_Min_Stack_Size")) stack_limit = stack_base - *size;
        std::uint32_t heap_limit = first({"__heap_end__", "__HeapLimit"});
        if (!heap_limit) heap_limit = stack_limit;
        if (!at || !put_word(*at, heap_base) || !put_word(*at + 4, heap_limit) || !put_word(*at + 8, stack_base) ||
            !put_word(*at + 12, stack_limit))
            return fail(EFAULT, "SYS_HEAPINFO: the result block is not in SRAM");
        return 0;
    }

    bool end_run(FirmwareExit e) {
        exit = e;
        return false;
    }

    bool serve() {
        const std::uint32_t op = m.read_reg(R::R0);
        const std::uint32_t param = m.read_reg(R::R1);
        std::uint32_t r0 = kFail;
        switch (op) {
            case kOpen:
                r0 = sys_open(param);
                break;
            case kClose:
                r0 = sys_close(param);
                break;
            case kWritec: {
                std::array<std::uint8_t, 1> c{};
                if (read(param, c))
                    output(SemihostStream::Stdout, std::string_view(reinterpret_cast<const char*>(c.data()), 1));
                else
                    fail(EFAULT, "SYS_WRITEC: the character at " + hex32(param) + " is not in flash or SRAM");
                return true;  // r0 is left as it is
            }
            case kWrite0: {
                std::string s;
                std::array<std::uint8_t, 1> c{};
                for (std::uint32_t a = param; s.size() < kMaxWrite0; ++a) {
                    if (!read(a, c)) {
                        fail(EFAULT, "SYS_WRITE0: the string at " + hex32(param) + " runs out of flash or SRAM");
                        break;
                    }
                    if (c[0] == 0) break;
                    s += static_cast<char>(c[0]);
                }
                if (s.size() == kMaxWrite0)
                    report(Diagnostic::Kind::FirmwareError, "SYS_WRITE0: the string at " + hex32(param) +
                                                                " has no NUL in its first " +
                                                                std::to_string(kMaxWrite0) + " bytes; cut there");
                output(SemihostStream::Stdout, s);
                return true;
            }
            case kWrite:
                r0 = sys_write(param);
                break;
            case kRead:
                r0 = sys_read(param);
                break;
            case kReadc:
                r0 = sys_readc();
                break;
            case kIserror: {
                const auto b = block<1>(param, "SYS_ISERROR");
                r0 = b ? (static_cast<std::int32_t>((*b)[0]) < 0 ? 1 : 0) : kFail;
                break;
            }
            case kIstty:
                r0 = sys_istty(param);
                break;
            case kSeek:
                r0 = sys_seek(param);
                break;
            case kFlen:
                r0 = sys_flen(param);
                break;
            case kTmpnam:
                r0 = sys_tmpnam(param);
                break;
            case kRemove:
                r0 = sys_remove(param);
                break;
            case kRename:
                r0 = sys_rename(param);
                break;
            case kClock:
                r0 = static_cast<std::uint32_t>(m.now() / kCentisecondPs);
                break;
            case kTime:
                r0 = static_cast<std::uint32_t>(start_time + static_cast<std::int64_t>(m.now() / kPsPerS));
                break;
            case kSystem:
                r0 = fail(EPERM, "SYS_SYSTEM: running host commands is refused; the call fails with -1");
                break;
            case kErrno:
                r0 = last_errno;
                break;
            case kGetCmdline:
                r0 = sys_get_cmdline(param);
                break;
            case kHeapinfo:
                r0 = sys_heapinfo(param);
                break;
            case kExit:
                // On this core r1 is the reason itself; ApplicationExit means status 0.
                return end_run(FirmwareExit{param, 0});
            case kExitExtended: {
                const auto b = block<2>(param, "SYS_EXIT_EXTENDED");
                if (!b) break;
                return end_run(FirmwareExit{(*b)[0], (*b)[1]});
            }
            case kElapsed:
                r0 = sys_elapsed(param);
                break;
            case kTickfreq:
                r0 = kTicksPerSecond;
                break;
            default:
                r0 = fail(ENOSYS, "operation " + hex32(op) + " is not a semihosting call this service knows; r0 = -1");
                break;
        }
        m.write_reg(R::R0, r0);
        return true;
    }
};

Expected<std::unique_ptr<Semihosting>> Semihosting::open(Machine& machine, SemihostingOptions options) {
    auto impl = std::make_unique<Impl>(machine, std::move(options));
    if (!impl->options.root.empty()) {
        impl->root_fd = ::open(impl->options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (impl->root_fd < 0)
            return Error{"--semihosting-root " + impl->options.root + ": " + errno_text(errno) +
                         "; give an existing directory the firmware's files may live in"};
    }
    return std::unique_ptr<Semihosting>(new Semihosting(std::move(impl)));
}

Semihosting::Semihosting(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Semihosting::~Semihosting() = default;

bool Semihosting::serve() { return impl_->serve(); }
void Semihosting::feed_input(std::string_view bytes) { impl_->input.append(bytes); }
const std::optional<FirmwareExit>& Semihosting::exit() const { return impl_->exit; }
void Semihosting::reset() {
    impl_->close_all();
    impl_->exit.reset();
    impl_->last_errno = 0;
}
Subscription Semihosting::add_output(std::function<void(SemihostStream, std::string_view)> sink) {
    return impl_->outputs.add(std::move(sink));
}

}  // namespace lumidrift::sim
