#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace lumidrift::sim {

// What a subscriber keeps: while it lives, the callback it gave stays subscribed; destroying or
// resetting it unsubscribes. It may outlive what it subscribed to (then it does nothing).
class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription(Subscription&& o) noexcept : list_(std::move(o.list_)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            reset();
            list_ = std::move(o.list_);
            id_ = o.id_;
        }
        return *this;
    }
    ~Subscription() { reset(); }

    // Unsubscribes now (not from inside one of the list's own callbacks for another subscriber's
    // sake: that is allowed too, the removal then takes effect after the delivery in progress).
    void reset() {
        if (const auto list = list_.lock()) list->remove(id_);
        list_.reset();
    }
    // True while the callback is subscribed to a list that still exists.
    bool active() const { return !list_.expired(); }

    // The part of a subscriber list a handle reaches.
    struct Remover {
        virtual ~Remover() = default;
        virtual void remove(std::uint64_t id) = 0;
    };
    Subscription(std::weak_ptr<Remover> list, std::uint64_t id) : list_(std::move(list)), id_(id) {}

private:
    std::weak_ptr<Remover> list_;
    std::uint64_t id_ = 0;
};

// A list of callbacks with the signature `void(Args...)`, each one subscribed by add() for as long
// as the handle it returns lives. Delivery is in subscription order; a callback may subscribe or
// unsubscribe others (or itself) while it runs.
template <class... Args>
class Subscribers {
public:
    using Callback = std::function<void(Args...)>;
    // Called just before a subscriber leaves (`before`: it is still subscribed) and after it has
    // gone; lets an owner deliver what is due first and stop work nobody asks for any more.
    using LeaveHook = std::function<void(bool before)>;

    Subscribers() = default;
    Subscribers(const Subscribers&) = delete;
    Subscribers& operator=(const Subscribers&) = delete;

    // `key`: what the owner may read back of each subscriber (keys()), e.g. what it asks for.
    Subscription add(Callback callback, std::uint32_t key = 0) {
        const std::uint64_t id = state_->next_id++;
        state_->entries.push_back({id, std::move(callback), key});
        return Subscription(std::weak_ptr<Subscription::Remover>(state_), id);
    }
    // Calls `f` with the key of each subscriber.
    template <class F>
    void keys(F&& f) const {
        for (const Entry& e : state_->entries)
            if (e.callback) f(e.key);
    }
    void set_leave_hook(LeaveHook hook) { state_->leave = std::move(hook); }

    template <class... A>
    void operator()(A&&... args) const {
        State& s = *state_;
        const Delivery delivery(s);  // a callback may throw
        // Indexes, not iterators: a callback may add subscribers, which may reallocate.
        for (std::size_t i = 0, n = s.entries.size(); i < n; ++i)
            if (s.entries[i].callback) s.entries[i].callback(args...);
    }
    // Delivers to the subscribers added with `key` alone.
    template <class... A>
    void to(std::uint32_t key, A&&... args) const {
        State& s = *state_;
        const Delivery delivery(s);
        for (std::size_t i = 0, n = s.entries.size(); i < n; ++i)
            if (s.entries[i].key == key && s.entries[i].callback) s.entries[i].callback(args...);
    }
    bool empty() const { return size() == 0; }
    std::size_t size() const { return state_->entries.size() - state_->removed; }

private:
    struct Entry {
        std::uint64_t id;
        Callback callback;
        std::uint32_t key;
    };
    struct State : Subscription::Remover {
        std::vector<Entry> entries;
        std::uint64_t next_id = 1;
        unsigned delivering = 0;
        std::size_t removed = 0;  // entries cleared during a delivery, dropped after it
        LeaveHook leave;

        void remove(std::uint64_t id) override {
            for (Entry& e : entries) {
                if (e.id != id || !e.callback) continue;
                if (leave) leave(true);
                if (delivering) {
                    e.callback = nullptr;
                    ++removed;
                } else {
                    std::erase_if(entries, [id](const Entry& x) { return x.id == id; });
                }
                if (leave) leave(false);
                return;
            }
        }
        void compact() {
            std::erase_if(entries, [](const Entry& x) { return !x.callback; });
            removed = 0;
        }
    };
    struct Delivery {
        State& s;
        explicit Delivery(State& state) : s(state) { ++s.delivering; }
        ~Delivery() {
            if (--s.delivering == 0 && s.removed) s.compact();
        }
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumidrift::sim
