// Lets work queued for later (a deferred call, a reply handler, an observer) find
// out whether the object that queued it still exists, without keeping it alive.
//
// The owner holds a LivenessToken<Owner> as a member, made with `this`, and hands
// out Watches, which are cheap to copy into closures. A Watch answers the owner
// until the token ends (end(), or the token's destruction), and null from then on,
// even inside a callback already running when the owner went. An owner whose
// destructor runs code that may reach its own queued work (cancelling calls,
// closing sources) calls end() first, so that such work finds it gone.
//
// Thread: the owner, its token and every Watch belong to the owner's loop thread.
// A Watch is read on that thread only; it says nothing about an owner destroyed
// on another one. What a holder may do with the owner it gets: call it right away,
// on that thread; never keep the pointer past the current call, for the owner may
// go in any call made through it.
#pragma once

#include <memory>

namespace foundation {

template <class Owner>
class LivenessToken {
  public:
    class Watch {
      public:
        Watch() = default;
        // The owner while it exists, else null.
        Owner* get() const {
            std::shared_ptr<Owner*> cell = cell_.lock();
            return cell ? *cell : nullptr;
        }
        explicit operator bool() const { return get() != nullptr; }

      private:
        friend class LivenessToken;
        explicit Watch(std::weak_ptr<Owner*> cell) : cell_(std::move(cell)) {}
        std::weak_ptr<Owner*> cell_;
    };

    explicit LivenessToken(Owner* owner) : cell_(std::make_shared<Owner*>(owner)) {}
    LivenessToken(const LivenessToken&) = delete;
    LivenessToken& operator=(const LivenessToken&) = delete;
    ~LivenessToken() { end(); }

    Watch watch() const { return Watch(cell_); }

    // From now on every Watch answers null.
    void end() {
        if (!cell_) return;
        *cell_ = nullptr;
        cell_.reset();
    }

  private:
    std::shared_ptr<Owner*> cell_;
};

}  // namespace foundation
