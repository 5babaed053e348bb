/*
 * Runs one non-blocking socket as two halves that share a SocketCore, which owns the descriptor,
 * the epoll source and the readiness flags. Epoll events enter at onIo, which sets a flag and
 * calls the half's delegate. The delegate reads or writes through its half, and afterRead or
 * afterWrite clears the flag once the kernel gives or takes less than asked, which puts the socket
 * back under watch. Failures and the end of input found inside a call are posted to the loop. Both
 * halves hold a reference to the core, and the descriptor closes when the second one detaches.
 */
#include "webd/relay/SocketStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

namespace webd {

namespace {
constexpr int kInput = 0;
constexpr int kOutput = 1;
int slotOf(SocketStream::Direction d) {
    return d == SocketStream::Direction::Input ? kInput : kOutput;
}
}  // namespace

// What both halves of one socket share.
struct SocketCore : std::enable_shared_from_this<SocketCore> {
    SocketCore(foundation::RunLoop& l, foundation::UniqueFd f) : loop(l), fd(std::move(f)) {}

    // Held by reference, so the loop must outlive the core.
    foundation::RunLoop& loop;
    foundation::UniqueFd fd;
    foundation::EventSource io;
    uint32_t ioMask = 0;
    SocketStream* halves[2] = {nullptr, nullptr};  // the halves not yet closed
    bool connecting = false;
    bool readable = false;  // the loop saw bytes and the reader has not drained them
    bool atEnd = false;
    bool writable = false;  // the last write took everything (or nothing was written)
    bool failed = false;
    // Set by resetOnClose; detach then skips the shutdown.
    bool resetting = false;
    int error = 0;

    bool opened(int slot) const { return halves[slot] && halves[slot]->opened_; }

    // Watches only for what the flags do not already say. An accepted socket with both halves open
    // starts writable and not readable, so the mask is EPOLLIN alone; a short write adds EPOLLOUT.
    // While connecting, write readiness is what reports the outcome, whether or not a half is open
    // yet.
    uint32_t wantedEvents() const {
        if (failed || !fd) return 0;
        uint32_t mask = 0;
        if (connecting) return EPOLLOUT;
        if (opened(kInput) && !readable && !atEnd) mask |= EPOLLIN;
        if (opened(kOutput) && !writable) mask |= EPOLLOUT;
        return mask;
    }

    // The source exists only while a half waits for something: a hung-up socket is
    // always reported by epoll, so a source kept with no interest would spin.
    void updateInterest() {
        uint32_t mask = wantedEvents();
        if (mask == 0) {
            io.reset();
            ioMask = 0;
            return;
        }
        if (io && mask == ioMask) return;
        if (io && io.setIoEvents(mask)) {
            ioMask = mask;
            return;
        }
        // The core owns the source and the source owns this callback, so a strong pointer here
        // would keep the core alive in a cycle.
        std::weak_ptr<SocketCore> weak = weak_from_this();
        io = loop.addIo(fd.get(), mask, [weak](uint32_t events) {
            if (auto self = weak.lock()) self->onIo(events);
        });
        ioMask = io ? mask : 0;
    }

    // The half is looked up at delivery time, so an event posted before the half closed is
    // dropped.
    void deliver(int slot, StreamEvent event) {
        SocketStream* s = halves[slot];
        if (s && s->opened_ && s->delegate_) s->delegate_->streamHandleEvent(*s, event);
    }

    // Defers to a later turn of the loop, so a delegate is not re-entered from inside its own
    // read, write or open call.
    void post(int slot, StreamEvent event) {
        std::weak_ptr<SocketCore> weak = weak_from_this();
        loop.defer([weak, slot, event] {
            if (auto self = weak.lock()) self->deliver(slot, event);
        });
    }

    // Reading SO_ERROR also clears it in the kernel, so the value has to be kept by the caller.
    int pendingSocketError() const {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        return err;
    }

    // The first failure wins and later ones are ignored, so streamError keeps the original cause.
    // Once failed is set, wantedEvents returns 0 and the source goes away.
    void fail(int err) {
        if (failed) return;
        failed = true;
        error = err ? err : ECONNRESET;
        readable = writable = false;
        post(kInput, StreamEventErrorOccurred);
        post(kOutput, StreamEventErrorOccurred);
        updateInterest();
    }

    void onIo(uint32_t events) {
        // A handler may destroy both halves and with them the last other references to the core;
        // this one keeps it valid until the function returns.
        auto keep = shared_from_this();
        if (connecting) {
            int err = pendingSocketError();
            // An error event with no pending error code still counts as a failed connect.
            if (err == 0 && (events & EPOLLERR)) err = ECONNREFUSED;
            connecting = false;
            if (err != 0) return fail(err);
            writable = true;
            // A handler may close either half, so opened is asked again before each delivery.
            for (int slot : {kInput, kOutput})
                if (opened(slot)) deliver(slot, StreamEventOpenCompleted);
            if (opened(kOutput)) deliver(kOutput, StreamEventHasSpaceAvailable);
            return updateInterest();
        }
        if (events & EPOLLERR) return fail(pendingSocketError());
        // Taken before any delivery, because a handler's read or write can change ioMask through
        // updateInterest.
        uint32_t wanted = ioMask;
        // A hang-up also wakes the reader, whose next read then finds the remaining bytes, the end
        // or the error.
        if ((wanted & EPOLLIN) && (events & (EPOLLIN | EPOLLHUP))) {
            readable = true;
            deliver(kInput, StreamEventHasBytesAvailable);
        }
        // The input handler just called may have hit a failure, which must not be followed by an
        // offer of space.
        if ((wanted & EPOLLOUT) && (events & (EPOLLOUT | EPOLLHUP)) && !failed) {
            writable = true;
            deliver(kOutput, StreamEventHasSpaceAvailable);
        }
        // A reader that held back leaves readable set, so this drops EPOLLIN until a later read
        // comes back short or empty.
        updateInterest();
    }

    // What a read of `length` answered (r, with errno) makes of the input: a short
    // read or "nothing now" waits for the socket again (the latter only where it
    // proves the socket empty), 0 is the end, anything else a failure.
    ssize_t afterRead(ssize_t r, size_t length, bool nothingProvesEmpty) {
        if (r > 0) {
            // Asked for 262144 bytes and given 1000, the socket is taken as drained and is watched
            // again. A full read leaves readable set and brings no new event, so the reader must
            // come back by itself.
            if (static_cast<size_t>(r) < length) {
                readable = false;
                updateInterest();
            }
            return r;
        }
        if (r == 0) {
            // From here reads return 0 without touching the socket, and EPOLLIN is no longer
            // wanted.
            atEnd = true;
            readable = false;
            post(kInput, StreamEventEndEncountered);
            updateInterest();
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (nothingProvesEmpty) {
                readable = false;
                updateInterest();
            }
            return 0;
        }
        fail(errno);
        return -1;
    }

    // The same for a write of `length`: a short one waits for room.
    ssize_t afterWrite(ssize_t r, size_t length) {
        if (r >= 0) {
            // A write taken whole leaves writable set and brings no event, so a writer with more
            // to send simply writes again.
            if (static_cast<size_t>(r) < length) {
                writable = false;
                updateInterest();
            }
            return r;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writable = false;
            updateInterest();
            return 0;
        }
        fail(errno);
        return -1;
    }

    // Called from close. Closing the first half shuts down one direction and leaves the other
    // working; closing the second releases the source before the descriptor it watches.
    void detach(SocketStream* half, int slot) {
        if (halves[slot] != half) return;
        halves[slot] = nullptr;
        if (fd && !failed && !resetting) ::shutdown(fd.get(), slot == kInput ? SHUT_RD : SHUT_WR);
        if (!halves[kInput] && !halves[kOutput]) {
            io.reset();
            fd.reset();
        } else {
            updateInterest();
        }
    }
};

SocketStream::SocketStream(std::shared_ptr<SocketCore> core, Direction direction)
    : core_(std::move(core)), direction_(direction) {
    core_->halves[slotOf(direction)] = this;
}

SocketStream::~SocketStream() {
    close();
}

// A half opened while the connect is pending gets nothing here, since onIo announces the outcome.
// Otherwise the state reached so far is posted, including a failure that happened before the half
// was opened.
void SocketStream::open() {
    if (opened_ || closed_) return;
    opened_ = true;
    int slot = slotOf(direction_);
    if (core_->failed) {
        core_->post(slot, StreamEventErrorOccurred);
    } else if (!core_->connecting) {
        core_->post(slot, StreamEventOpenCompleted);
        if (slot == kOutput && core_->writable) core_->post(slot, StreamEventHasSpaceAvailable);
    }
    core_->updateInterest();
}

void SocketStream::close() {
    if (closed_) return;
    closed_ = true;
    delegate_ = nullptr;
    core_->detach(this, slotOf(direction_));
}

int SocketStream::nativeSocket() const {
    return closed_ ? -1 : core_->fd.get();
}

// Still answers after close, because the half keeps its reference to the core.
int SocketStream::streamError() const {
    return core_->error;
}

bool SocketStream::hasBytesAvailable() const {
    return isInput() && opened_ && !closed_ && core_->readable && !core_->failed;
}

ssize_t SocketStream::read(char* buffer, size_t length) {
    // Failure is tested before the end of input, so a failed socket answers -1 even when its end
    // was already seen.
    if (!isInput() || !opened_ || closed_ || core_->failed) return -1;
    if (core_->atEnd || core_->connecting || length == 0) return 0;
    ssize_t r;
    do {
        r = ::recv(core_->fd.get(), buffer, length, 0);
    } while (r < 0 && errno == EINTR);
    return core_->afterRead(r, length, true);
}

ssize_t SocketStream::readInto(QOVSplicePipe& pipe, size_t length) {
    if (!isInput() || !opened_ || closed_ || core_->failed) return -1;
    if (core_->atEnd || core_->connecting || length == 0) return 0;
    // A pipe that holds bytes may have no slot left for more: only an empty one
    // proves the socket empty when nothing comes.
    const bool pipeWasEmpty = pipe.held() == 0;
    ssize_t r;
    do {
        r = pipe.fillFrom(core_->fd.get(), length);
    } while (r < 0 && errno == EINTR);
    // Tested before afterRead, which would treat the refusal as a socket failure and end both
    // halves.
    if (r < 0 && QOVSplicePipe::isRefusal(errno)) return kSpliceRefused;
    return core_->afterRead(r, length, pipeWasEmpty);
}

bool SocketStream::hasSpaceAvailable() const {
    return !isInput() && opened_ && !closed_ && core_->writable && !core_->failed &&
           !core_->connecting;
}

ssize_t SocketStream::write(const char* data, size_t length) {
    if (isInput() || !opened_ || closed_ || core_->failed) return -1;
    if (core_->connecting || length == 0) return 0;
    ssize_t r;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal.
        r = ::send(core_->fd.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return core_->afterWrite(r, length);
}

ssize_t SocketStream::writeFrom(QOVSplicePipe& pipe, size_t length) {
    if (isInput() || !opened_ || closed_ || core_->failed) return -1;
    if (core_->connecting || length == 0) return 0;
    ssize_t r;
    do {
        r = pipe.drainTo(core_->fd.get(), length);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && QOVSplicePipe::isRefusal(errno)) return kSpliceRefused;
    return core_->afterWrite(r, length);
}

void SocketStream::resetOnClose() {
    if (!core_->fd || core_->resetting) return;
    // Linger on with a time of zero makes the final close discard unsent data and send a reset. A
    // shutdown first would send an orderly end, which is why detach leaves it out.
    struct linger abortive = {1, 0};
    ::setsockopt(core_->fd.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    core_->resetting = true;
}

SocketStreamPair SocketStreamPair::on(std::shared_ptr<SocketCore> core) {
    SocketStreamPair pair;
    pair.input.reset(new SocketStream(core, SocketStream::Direction::Input));
    pair.output.reset(new SocketStream(core, SocketStream::Direction::Output));
    // For a pending connect this starts the watch at once, before either half is opened.
    core->updateInterest();
    return pair;
}

SocketStreamPair SocketStreamPair::withSocket(foundation::UniqueFd fd, foundation::RunLoop& loop) {
    // The descriptor is owned by this function, so the early returns close it.
    if (!fd) return {};
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
    auto core = std::make_shared<SocketCore>(loop, std::move(fd));
    // Assumed to have room, so opening the output half offers space without waiting for epoll; a
    // short write corrects it.
    core->writable = true;
    return on(std::move(core));
}

SocketStreamPair SocketStreamPair::connectTo(const std::string& address, uint16_t port,
                                             foundation::RunLoop& loop,
                                             const SocketOptionsHook& hook) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return {};
    }
    foundation::UniqueFd fd(
        ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // Runs before connect, so the options already apply to the first packet sent.
    if (hook && !hook(fd.get())) return {};
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length);
    } while (r < 0 && errno == EINTR);
    // Saved at once, because the calls that follow may change errno.
    int err = r == 0 ? 0 : errno;
    auto core = std::make_shared<SocketCore>(loop, std::move(fd));
    if (r == 0) {
        core->writable = true;
    } else if (err == EINPROGRESS) {
        core->connecting = true;
    } else {
        // Reported as an error event once the halves are open, like a later failure.
        core->failed = true;
        core->error = err;
    }
    return on(std::move(core));
}

}  // namespace webd
