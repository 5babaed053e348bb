// Distributed notifications: a name, an object text and a userInfo dictionary,
// delivered to every observer of that name on the machine.
//
// A notification is the D-Bus signal kMember of kInterface at kPath with the body
// (s name, s object, a{sv} userInfo), broadcast on the system bus. Anybody on the
// bus may post one, so a receiver that acts on it checks who sent it: the sender's
// unique bus name comes with each notification, and isFromOwnerOf() compares it with
// the owner of a service's registered name.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/loop/Bus.h"

namespace foundation {
class RunLoop;
}

namespace foundation::dobj {

struct Notification {
    std::string name;
    std::string object;
    Dictionary userInfo;
    std::string sender;  // unique bus name of the poster
};

class NotificationCenter {
  public:
    static constexpr const char* kPath = "/com/zelmor/do/notifications";
    static constexpr const char* kInterface = "com.zelmor.do.Notifications";
    static constexpr const char* kMember = "Notification";

    // A centre on its own bus connection, delivering on `loop`. Throws Exception when
    // the bus cannot be reached.
    explicit NotificationCenter(RunLoop& loop);
    // The calling thread's centre, on the thread's own loop.
    static NotificationCenter& current();

    // Throws Exception when the notification cannot be sent.
    void post(const std::string& name, const std::string& object = {},
              const Dictionary& userInfo = {});

    using Callback = std::function<void(const Notification&)>;
    // Observes `name` until the handle is destroyed (also from inside the callback).
    // A name holding an apostrophe or a backslash cannot be observed (Exception).
    //
    // With `fromOwnerOf` (a registered name), only notifications posted by whoever
    // owns that name at the time are delivered; the rest are dropped before their
    // userInfo is read, so a flood of forged ones costs a string comparison each. The
    // owner is followed through the bus daemon's owner-change signals.
    //
    // A userInfo larger than kMaxUserInfoBytes (estimated) is dropped unread.
    class Observer {
      public:
        Observer() = default;
        explicit Observer(SlotPtr slot, std::shared_ptr<void> state, SlotPtr ownerSlot = {})
            : slot_(std::move(slot)), ownerSlot_(std::move(ownerSlot)), state_(std::move(state)) {}
        explicit operator bool() const { return slot_ != nullptr; }

      private:
        SlotPtr slot_;
        SlotPtr ownerSlot_;
        std::shared_ptr<void> state_;
    };
    Observer addObserver(const std::string& name, Callback callback,
                         std::string_view fromOwnerOf = {});
    static constexpr size_t kMaxUserInfoBytes = 1u << 20;

    // Whether `n` was posted by whoever owns `registeredName` now.
    bool isFromOwnerOf(const Notification& n, std::string_view registeredName);

    const std::string& uniqueName() const { return uniqueName_; }

  private:
    BusPtr bus_;
    std::string uniqueName_;
};

// Posts on a given bus connection; a service posts on its own (Service::post), so
// that its notifications come from the owner of its name.
void postNotification(sd_bus* bus, const std::string& name, const std::string& object,
                      const Dictionary& userInfo);

}  // namespace foundation::dobj
