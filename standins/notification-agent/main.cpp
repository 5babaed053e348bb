// notification-agent [--out FILE]
//
// Listens for the web-protection daemon's block announcements, taking them only from
// the owner of the block-event service's name, fetches each ticket's events from that
// service (authenticating as the system's programs do) and writes one line per event
// to FILE (standard error without --out):
//
//     <ticket>\t<key>=<value>\t<key>=<value>...
//
// with the event's keys in sorted order and "\\", tab and line feed in values written
// as "\\\\", "\\t" and "\\n", so that one event is always one line. A ticket that
// yields no events writes "<ticket>\t-". Writes "ready" once it listens; stops on
// SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/loop/NotificationCenter.h"
#include "foundation/loop/RunLoop.h"
#include "services/ipc/ZelmorDistantObject.h"
#include "webd/protocol/JEBEventRequestProtocol.h"

using namespace foundation;

namespace {

std::string escaped(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

class NotificationAgent {
  public:
    explicit NotificationAgent(FILE* out)
        : out_(out),
          events_(kEventRequestServiceName, jebEventRequestProtocol().name(), std::string()) {
        auto& center = dobj::NotificationCenter::current();
        observer_ = center.addObserver(kBlockNotification,
                                       [this](const dobj::Notification& n) { didBlock(n); });
    }

  private:
    void didBlock(const dobj::Notification& n) {
        // Anybody may post on the bus; only the daemon's own announcements count.
        if (!dobj::NotificationCenter::current().isFromOwnerOf(n, kEventRequestServiceName)) return;
        std::string ticket = n.userInfo.count(kBlockNotificationTicketKey)
                                 ? n.userInfo.at(kBlockNotificationTicketKey).stringOr("")
                                 : "";
        if (ticket.empty()) return;
        events_.invokeAsync(kBlockEventsForTicket, {ticket},
                            [this, ticket](ZelmorDistantObject::Reply reply) {
                                if (reply.exception)
                                    fprintf(stderr, "notification-agent: ticket %s: %s\n",
                                            ticket.c_str(), reply.exception->what());
                                else
                                    write(ticket, reply.value);
                            });
    }

    void write(const std::string& ticket, const Value& events) {
        if (!events.isArray() || events.asArray().empty()) {
            fprintf(out_, "%s\t-\n", escaped(ticket).c_str());
        } else {
            for (const auto& event : events.asArray()) {
                std::string line = escaped(ticket);
                if (event.isDictionary())
                    for (const auto& [key, value] : event.asDictionary())
                        line += "\t" + escaped(key) + "=" +
                                escaped(value.isString() ? value.asString() : value.description());
                fprintf(out_, "%s\n", line.c_str());
            }
        }
        fflush(out_);
    }

    FILE* out_;
    ZelmorDistantObject events_;
    dobj::NotificationCenter::Observer observer_;
};

int usage() {
    fprintf(stderr, "usage: notification-agent [--out FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    FILE* out = stderr;
    if (argc == 3 && strcmp(argv[1], "--out") == 0) {
        if (!(out = fopen(argv[2], "ae"))) {
            perror(argv[2]);
            return 1;
        }
    } else if (argc != 1) {
        return usage();
    }
    try {
        RunLoop& loop = RunLoop::current();
        auto term = loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(0); });
        auto intr = loop.addSignal(SIGINT, [&](const signalfd_siginfo&) { loop.stop(0); });
        NotificationAgent agent(out);
        printf("ready\n");
        fflush(stdout);
        int rc = loop.run();
        if (out != stderr) fclose(out);
        return rc;
    } catch (const std::exception& e) {
        fprintf(stderr, "notification-agent: %s\n", e.what());
        return 1;
    }
}
