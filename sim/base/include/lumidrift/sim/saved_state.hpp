#pragma once
#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumidrift::sim {

// A whole board's state as a value: the fields of every part in the order the parts wrote them,
// and the pending actions (scheduled events, a model's next step), which stay bound to the parts
// that posted them. So a saved state is restored onto the board that saved it, never another.
struct SavedState {
    std::vector<std::uint8_t> bytes;
    std::vector<std::any> actions;  // each a std::function
    // Where each part's fields begin in `bytes`, under its name (to say which part two states
    // differ in).
    std::vector<std::pair<std::string, std::size_t>> parts;

    std::size_t size() const { return bytes.size() + actions.size() * sizeof(std::function<void()>); }  // bytes held
    // The first part whose fields differ from `other`'s, or "" when both hold the same bytes.
    std::string first_difference(const SavedState& other) const;
};

class StateWriter;
class StateReader;

// A part of the board with state of its own beside what its owner saves.
class SavedPart {
public:
    virtual ~SavedPart() = default;
    virtual void save_state(StateWriter& w) const = 0;
    virtual void restore_state(StateReader& r) = 0;
};

namespace saved_detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_deque : std::false_type {};
template <class T, class A>
struct is_deque<std::deque<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_function : std::false_type {};
template <class S>
struct is_function<std::function<S>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
// Values whose bytes are the value, without padding (two equal states hold equal bytes). A pointer
// is one to another part of the same board (a timer's master), which a restore keeps.
template <class T>
inline constexpr bool is_plain = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> ||
                                 (std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>);
template <class T>
inline constexpr bool has_own_state = requires(const T& c, T& m, StateWriter& w, StateReader& r) {
    c.save_state(w);
    m.restore_state(r);
};
}  // namespace saved_detail

// Appends fields to a saved state. Plain values (numbers, enums, structs of them without padding)
// go in as their bytes; containers element by element; callables (std::function) by reference to
// the state's action table; a part that saves itself (save_state/restore_state) by its own fields.
class StateWriter {
public:
    explicit StateWriter(SavedState& out) : out_(out) {}

    // Marks where the fields of part `name` begin.
    void part(std::string name) { out_.parts.emplace_back(std::move(name), out_.bytes.size()); }

    template <class... T>
    void operator()(const T&... fields) {
        (put(fields), ...);
    }

    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.bytes.insert(out_.bytes.end(), b, b + n);
    }

private:
    template <class T>
    void put(const T& v) {
        using namespace saved_detail;
        if constexpr (has_own_state<T>) {
            v.save_state(*this);
        } else if constexpr (is_function<T>::value) {
            put(static_cast<std::uint32_t>(out_.actions.size()));
            out_.actions.emplace_back(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            put(v.size());
            bytes(v.data(), v.size());
        } else if constexpr (is_optional<T>::value && !is_plain<T>) {
            put(v.has_value());
            if (v) put(*v);
        } else if constexpr (is_pair<T>::value && !is_plain<T>) {
            put(v.first);
            put(v.second);
        } else if constexpr (is_vector<T>::value || is_deque<T>::value || is_map<T>::value) {
            put(v.size());
            if constexpr (is_vector<T>::value && is_plain<typename T::value_type>)
                bytes(v.data(), v.size() * sizeof(typename T::value_type));
            else
                for (const auto& e : v) put(e);
        } else if constexpr ((is_array<T>::value || std::is_array_v<T>)&&!is_plain<T>) {
            for (const auto& e : v) put(e);
        } else {
            static_assert(is_plain<T>, "a field of this type needs its own save_state/restore_state");
            bytes(&v, sizeof v);
        }
    }

    SavedState& out_;
};

// Reads fields back in the order a StateWriter wrote them.
class StateReader {
public:
    explicit StateReader(const SavedState& in) : in_(in) {}

    template <class... T>
    void operator()(T&... fields) {
        (get(fields), ...);
    }

    void bytes(void* p, std::size_t n) {
        if (n > in_.bytes.size() - at_)
            throw std::logic_error("the saved state ends early: it was saved by another kind of board");
        if (n) std::memcpy(p, in_.bytes.data() + at_, n);
        at_ += n;
    }
    bool done() const { return at_ == in_.bytes.size(); }

private:
    template <class T>
    void get(T& v) {
        using namespace saved_detail;
        if constexpr (has_own_state<T>) {
            v.restore_state(*this);
        } else if constexpr (is_function<T>::value) {
            std::uint32_t i = 0;
            get(i);
            const T* f = i < in_.actions.size() ? std::any_cast<T>(&in_.actions[i]) : nullptr;
            if (!f) throw std::logic_error("the saved state names an action it does not hold");
            v = *f;
        } else if constexpr (std::is_same_v<T, std::string>) {
            v.resize(count());
            bytes(v.data(), v.size());
        } else if constexpr (is_optional<T>::value && !is_plain<T>) {
            bool has = false;
            get(has);
            if (!has) {
                v.reset();
                return;
            }
            get(v.emplace());
        } else if constexpr (is_pair<T>::value && !is_plain<T>) {
            get(v.first);
            get(v.second);
        } else if constexpr (is_map<T>::value) {
            const std::size_t n = count();
            v.clear();
            for (std::size_t i = 0; i < n; ++i) {
                std::pair<typename T::key_type, typename T::mapped_type> e;
                get(e);
                v.emplace(std::move(e));
            }
        } else if constexpr (is_vector<T>::value || is_deque<T>::value) {
            const std::size_t n = count();
            if constexpr (is_vector<T>::value && is_plain<typename T::value_type>) {
                v.resize(n);
                bytes(v.data(), n * sizeof(typename T::value_type));
            } else {
                v.clear();
                v.resize(n);
                for (auto& e : v) get(e);
            }
        } else if constexpr ((is_array<T>::value || std::is_array_v<T>)&&!is_plain<T>) {
            for (auto& e : v) get(e);
        } else {
            static_assert(is_plain<T>, "a field of this type needs its own save_state/restore_state");
            bytes(&v, sizeof v);
        }
    }
    std::size_t count() {
        std::size_t n = 0;
        get(n);
        // Every element takes a byte at least: a longer count is damage, not a big container.
        if (n > in_.bytes.size() - at_)
            throw std::logic_error("the saved state holds a length past its end: it is damaged");
        return n;
    }

    const SavedState& in_;
    std::size_t at_ = 0;
};

}  // namespace lumidrift::sim

// The fields a class saves beside what its base saves, listed once for both directions: saving
// and restoring cannot disagree. Goes at the end of the class; the class derives from a base that
// declares save_fields/restore_fields as virtual (RegisterPeripheral) or uses
// LUMIDRIFT_SAVED_FIELDS_PLAIN.
#define LUMIDRIFT_SAVED_FIELDS(...)                                                       \
public:                                                                                   \
    void save_fields(::lumidrift::sim::StateWriter& w) const override { w(__VA_ARGS__); } \
    void restore_fields(::lumidrift::sim::StateReader& r) override { r(__VA_ARGS__); }    \
                                                                                          \
private:
// The same for a class without such a base: it saves and restores itself as a field.
#define LUMIDRIFT_SAVED_FIELDS_PLAIN(...)                                       \
public:                                                                         \
    void save_state(::lumidrift::sim::StateWriter& w) const { w(__VA_ARGS__); } \
    void restore_state(::lumidrift::sim::StateReader& r) { r(__VA_ARGS__); }    \
                                                                                \
private:
