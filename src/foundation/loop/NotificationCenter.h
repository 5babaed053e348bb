// Distributed notifications: a name, an object text and a userInfo dictionary,
// delivered to every observer of that name on the machine.
//
// A notification is the D-Bus signal kMember of kInterface at kPath with the body
// (s name, s object, a{sv} userInfo), broadcast on the system bus. Anybody on the
// bus may post one, so a receiver that acts on it says whose notices it takes when it
// observes (addObserver's `fromOwnerOf`, addObserverOfOwnersUnder): a notice from
// anybody else is never read. The sender's unique bus name comes with each one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    // For an observer of the owners of a namespace: the names in it the poster owned
    // when the notice was taken, sorted.
    std::vector<std::string> senderNames{};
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
    // With `fromOwnerOf` (a registered name), only notices posted by whoever owns that
    // name at the time are delivered. The bus daemon is asked to pass on only the
    // owner's, so a forged notice, large or one of a flood, does not reach this process
    // at all; one addressed to this connection directly is dropped before anything of
    // its body is read. The owner is followed through the bus daemon's owner-change
    // signals, which come in order with the notices, and is asked once, here.
    //
    // Whatever the sender, a notice whose object and userInfo take more than
    // kMaxUserInfoBytes (counted as readVariant's budget counts) is dropped as soon as
    // that much has been read: nothing past the bound is copied.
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
    // Observes `name`, delivering only notices posted by an owner of some bus name in
    // the namespace `busNamespace` ("com.zelmor": that name and every "com.zelmor.*"),
    // for a notice whose service is named only in its body. The owners are followed as
    // above; a notice from anybody else is dropped before its body is read (the bus
    // daemon cannot tell it apart, so it still reaches this process).
    // Notification::senderNames tells which names of the namespace the poster owns.
    Observer addObserverOfOwnersUnder(const std::string& name, Callback callback,
                                      const std::string& busNamespace);
    static constexpr size_t kMaxUserInfoBytes = 1u << 20;

    // Whether `n` was posted by whoever owns `registeredName` now. Asks the bus daemon
    // and waits: for a one-off check, never for every notice of an observer.
    bool isFromOwnerOf(const Notification& n, std::string_view registeredName);

    const std::string& uniqueName() const { return uniqueName_; }

  private:
    BusPtr bus_;
    // Notices behind a notice are read in its turn; observers hold it weakly.
    std::shared_ptr<BusReader> reader_;
    std::string uniqueName_;
};

// Reads a notice's body (s name, s object, a{sv} userInfo) into `n`, copying at most
// NotificationCenter::kMaxUserInfoBytes of it (counted as readVariant's budget
// counts); false for a body that is malformed or goes past the bound.
bool readNotification(sd_bus_message* m, Notification& n);

// Posts on a given bus connection; a service posts on its own (Service::post), so
// that its notifications come from the owner of its name.
void postNotification(sd_bus* bus, const std::string& name, const std::string& object,
                      const Dictionary& userInfo);

}  // namespace foundation::dobj
