#include "lumidrift/sim/cli/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lumidrift::sim::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// What a signal handler may touch: plain flags and a descriptor, nothing that allocates or locks.
// They are the one state of the program outside an object, since a handler has no other way in.
volatile std::sig_atomic_t g_received = 0;
int g_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
    if (g_received != 0) {
        // Asked twice: the program does not wait for its outputs any longer.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    g_received = sig;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

struct sigaction g_previous[std::size(kSignals)];

}  // namespace

StopSignals::StopSignals() {
    if (g_pipe[0] >= 0) throw std::logic_error("StopSignals: one object at a time");
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot create a pipe for the stop signals: ") + std::strerror(errno));
    g_received = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in poll or sleep returns at once
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    for (int& fd : g_pipe) {
        ::close(fd);
        fd = -1;
    }
}

int StopSignals::received() const { return g_received; }

int StopSignals::fd() const { return g_pipe[0]; }

std::string_view signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "a signal";
    }
}

}  // namespace lumidrift::sim::cli
