#include "lumidrift/sim/web/session.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "commands.hpp"
#include "feed.hpp"
#include "frame.hpp"
#include "pacing.hpp"

// The thread shell: the board's thread, the queue of tasks for it and the pages subscribed. What
// the thread does between looks at the queue is the rooms': the feed builds what the pages see,
// the control applies their commands, the pacing says when to run, send and sleep.
namespace lumidrift::sim::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Picoseconds kSlice = 10 * kPsPerMs;  // longest run between two looks at the queue

Message message(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

}  // namespace

struct BoardSession::Impl {
    struct Subscriber {
        std::uint64_t id;
        Sink sink;
    };

    Impl(Board& board, const Options& o, BoardSession& s)
        : owner(s),
          feed(board, o),
          control(board, feed.passes(), o.speed, o.running,
                  {[this] { return feed.now(); },
                   [this] {
                       if (quitting.load(std::memory_order_relaxed)) return false;
                       frame_if_due();
                       return true;
                   }}),
          pacing(std::chrono::microseconds(1'000'000 / std::max(o.frames_per_second, 1u))),
          on_command(o.on_command) {}

    BoardSession& owner;
    BoardFeed feed;
    BoardControl control;
    Pacing pacing;
    std::function<void(Picoseconds, const ParsedCommand&)> on_command;
    bool dirty = true;  // something changed that the pages have not seen
    bool attached = false;

    // --- shared with other threads ---------------------------------------------------------
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t waiting_commands = 0;  // commands among the tasks
    std::vector<Subscriber> subscribers;
    std::uint64_t next_id = 1;
    std::atomic<bool> pending{false};
    std::atomic<bool> quitting{false};  // the thread stops at the next look, even inside a long step
    std::atomic<bool> watched{false};   // some page is subscribed: collect the strip's edges
    bool quit = false;
    std::thread thread;

    void queue(std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
        }
        // Raised after the push, so a loop that sees the flag also finds the task.
        pending.store(true, std::memory_order_release);
        wake.notify_one();
    }

    void broadcast(const FramePtr& f) {
        std::vector<Sink> sinks;
        {
            std::lock_guard lock(mutex);
            for (const auto& s : subscribers) sinks.push_back(s.sink);
        }
        for (const auto& s : sinks) s(f->text, f);
    }

    nlohmann::json state() const { return control.state_json(feed.origin(), pacing.achieved()); }

    void attach() {
        if (attached) return;
        attached = true;
        feed.attach(watched, [this] { control.board_reset(); });
        pacing.start(Clock::now(), feed.now());
    }

    // A replay's run: to session time `at`, or until the board stops by itself.
    void run_until(Picoseconds at) {
        attach();
        while (!control.stopped() && feed.now() < at) control.run(std::min(at - feed.now(), kSlice));
    }

    void open_frame() {
        feed.open_frame();
        pacing.next_frame_after(Clock::now());  // a whole frame's stretch, not what was left of one
    }

    void send_frame() {
        const Picoseconds to = feed.settle();
        pacing.measure(Clock::now(), to, control.running());
        auto f = std::make_shared<const Frame>(feed.close_frame(to, state()));
        dirty = feed.text_waiting();  // text beyond this frame's share goes in the next one
        owner.frames_sent_.fetch_add(1, std::memory_order_relaxed);
        owner.board_time_.store(to, std::memory_order_relaxed);
        broadcast(f);
    }

    void frame_if_due() {
        const auto now = Clock::now();
        if (!pacing.frame_due(now)) return;
        if (control.take_ran()) dirty = true;
        if (control.going() || dirty) send_frame();
        pacing.next_frame_after(Clock::now());
    }

    std::string apply(const ParsedCommand& c) {
        if (on_command) on_command(feed.now(), c);
        std::string answer = control.apply(c);
        pacing.restart(Clock::now(), feed.now());
        dirty = true;
        return answer;
    }

    // Runs the oldest task; false when there is none.
    bool run_one_task() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex);
            if (tasks.empty()) {
                pending.store(false, std::memory_order_relaxed);
                return false;
            }
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
        return true;
    }

    void drain() {
        while (run_one_task()) {
        }
    }

    void loop() {
        attach();
        while (!quitting.load(std::memory_order_relaxed)) {
            // Commands one at a time, with a frame between them when one is due: a long queue of
            // them neither freezes the pages nor holds up a stop.
            while (pending.load(std::memory_order_acquire) && run_one_task()) {
                frame_if_due();
                if (quitting.load(std::memory_order_relaxed)) return;
            }
            const bool go = control.going();
            if (go) {
                const Picoseconds budget = pacing.budget(Clock::now(), feed.now(), control.speed(), kSlice);
                if (budget > 0) control.run(budget);
            }
            frame_if_due();
            // Paused: until the next frame or a command. Paced: also until the board is due again.
            if (const auto until = pacing.sleep_until(feed.now(), control.speed(), go)) {
                std::unique_lock lock(mutex);
                wake.wait_until(lock, *until, [this] { return quit || !tasks.empty(); });
            }
        }
    }
};

BoardSession::BoardSession(Board& board, Options options) : impl_(std::make_unique<Impl>(board, options, *this)) {}

// The thread uses impl_, so it must be joined before that is destroyed.
BoardSession::~BoardSession() { stop(); }

// Does nothing while the thread exists. stop() leaves quit set, so a session is meant for one
// start.
void BoardSession::start() {
    if (impl_->thread.joinable()) return;
    impl_->thread = std::thread([this] { impl_->loop(); });
}

void BoardSession::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->quit = true;
    }
    impl_->quitting.store(true, std::memory_order_relaxed);
    impl_->wake.notify_one();
    if (!impl_->thread.joinable()) return;
    impl_->thread.join();
    impl_->drain();  // a download still waiting gets its answer
}

std::uint64_t BoardSession::subscribe(Sink sink) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(impl_->mutex);
        id = impl_->next_id++;
    }
    impl_->queue([this, id, sink = std::move(sink)] {
        if (!impl_->watched.load(std::memory_order_relaxed)) impl_->open_frame();
        sink(message(impl_->feed.hello(impl_->state())), nullptr);
        std::lock_guard lock(impl_->mutex);
        impl_->subscribers.push_back({id, sink});
        impl_->watched.store(true, std::memory_order_relaxed);
    });
    return id;
}

void BoardSession::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(impl_->mutex);
    std::erase_if(impl_->subscribers, [id](const Impl::Subscriber& s) { return s.id == id; });
    impl_->watched.store(!impl_->subscribers.empty(), std::memory_order_relaxed);
    // A hello still queued for it is harmless: its sink drops what comes after the page left.
}

void BoardSession::post(ParsedCommand command, Sink reply) {
    if (!command.command) {
        reply(message(error_event(command)), nullptr);
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->waiting_commands >= kMaxWaitingCommands) {
            command.command = Error{"the board has " + std::to_string(kMaxWaitingCommands) +
                                    " commands waiting; send this one again after their answers"};
            reply(message(error_event(command)), nullptr);
            return;
        }
        ++impl_->waiting_commands;
    }
    impl_->queue([this, c = std::move(command), reply = std::move(reply)] {
        {
            std::lock_guard lock(impl_->mutex);
            --impl_->waiting_commands;
        }
        reply(message(impl_->apply(c)), nullptr);
    });
}

std::string BoardSession::replay(Picoseconds at, const ParsedCommand& command) {
    impl_->run_until(at);
    return impl_->apply(command);
}

void BoardSession::replay_until(Picoseconds at) { impl_->run_until(at); }

std::string BoardSession::vcd() {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto result = promise->get_future();
    impl_->queue([this, promise] {
        try {
            promise->set_value(impl_->feed.vcd());
        } catch (...) {
            promise->set_exception(std::current_exception());  // the download fails, not the board
        }
    });
    return result.get();
}

}  // namespace lumidrift::sim::web
