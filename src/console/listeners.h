// SPDX-License-Identifier: MIT
#pragma once
// A list of listeners to one event, each added and removed on its own.
//
// More than one part of the program may want to hear of the same thing (each reading: the trend,
// later the records database), and each comes and goes by itself: one that leaves must not
// silence the others, nor must the parts know of each other to chain their calls by hand. add()
// gives a Subscription; the listener stays until that is reset or destroyed. Either side may go
// first: a Subscription outliving its list does nothing. Listeners are called in the order they
// were added; one added while the event is told hears the next one, one removed meanwhile is not
// called any more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tiltcal::console {

/// Holds one listener on a list; removes it when reset or destroyed.
class Subscription {
  public:
    Subscription() = default;
    ~Subscription() { reset(); }
    Subscription(Subscription&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    /// Takes the listener off its list (nothing when already off, or the list is gone).
    void reset() {
        if (remove_) {
            std::exchange(remove_, {})();
        }
    }
    bool active() const { return static_cast<bool>(remove_); }

  private:
    template <typename... Args>
    friend class Listeners;
    explicit Subscription(std::function<void()> remove) : remove_(std::move(remove)) {}

    std::function<void()> remove_;
};

template <typename... Args>
class Listeners {
  public:
    using Listener = std::function<void(Args...)>;

    Listeners() = default;
    Listeners(const Listeners&) = delete;
    Listeners& operator=(const Listeners&) = delete;

    /// `listener` hears every event from now on, until the Subscription goes.
    [[nodiscard]] Subscription add(Listener listener) {
        const std::uint64_t id = state_->nextId++;
        state_->entries.push_back({id, std::make_shared<Listener>(std::move(listener))});
        std::weak_ptr<State> state = state_;
        return Subscription([state, id] {
            if (const auto s = state.lock()) {
                s->remove(id);
            }
        });
    }

    /// Tells every listener, in the order they were added.
    void operator()(Args... args) const {
        const std::shared_ptr<State> state = state_;  // a listener may end the list's owner
        ++state->telling;
        const std::size_t count = state->entries.size();
        for (std::size_t i = 0; i < count && i < state->entries.size(); ++i) {
            // Held here: the entry may be removed, and the list grow, while it runs.
            const std::shared_ptr<Listener> listener = state->entries[i].listener;
            if (listener) {
                (*listener)(args...);
            }
        }
        if (--state->telling == 0) {
            state->compact();
        }
    }

    bool empty() const {
        for (const Entry& e : state_->entries) {
            if (e.listener) {
                return false;
            }
        }
        return true;
    }

  private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Listener> listener;  // empty once removed while the event was told
    };
    struct State {
        std::vector<Entry> entries;
        std::uint64_t nextId = 0;
        int telling = 0;

        void remove(std::uint64_t id) {
            for (Entry& e : entries) {
                if (e.id == id) {
                    e.listener.reset();
                }
            }
            if (telling == 0) {
                compact();
            }
        }
        void compact() {
            std::size_t out = 0;
            for (Entry& e : entries) {
                if (e.listener) {
                    entries[out++] = std::move(e);
                }
            }
            entries.resize(out);
        }
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tiltcal::console
