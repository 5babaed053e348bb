// Live reputation lookups: the DNS servers, identities, server list and domain
// the engine needs, from the environment, the options, files, the machine's
// resolver and built-in defaults.
#include "scanner/vesk/LiveLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdlib>
#include <cstring>

#include "scanner/Messages.h"
#include "scanner/VeskInfo.h"
#include "scanner/vesk/Say.h"

namespace scanner {

namespace {

constexpr const char* kDefaultServerList = "67647049";
constexpr const char* kDefaultDomain = "lyr.zelmor.example";
// The default machine identity, kept in four pieces so that it is not one
// searchable text in the program.
constexpr const char* kMachinePieces[4] = {"5a656c6d", "6f722d76", "65736b2d", "6d616368"};
constexpr int kIdentityBuffer = 128;
constexpr size_t kResolvLine = 255;

ResolverSource gResolverSource = nullptr;

const char* env(const char* name) {
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

int systemResolver(DnsServers& servers) {
    struct __res_state state;
    memset(&state, 0, sizeof state);
    int found = 0;
    if (res_ninit(&state) == 0) {
        for (int i = 0; i < state.nscount && i < 3; ++i) {
            const struct sockaddr_in& a = state.nsaddr_list[i];
            if (a.sin_family != AF_INET || a.sin_addr.s_addr == 0) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) {
                servers.at[i] = text;
                ++found;
            }
        }
        res_nclose(&state);
    }
    return found > 0 ? 1 : 0;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Four groups of one to three digits joined by single dots, then the end, white
// space or "#".
bool dottedQuad(const std::string& line, size_t at, std::string& out) {
    size_t i = at;
    for (int group = 0; group < 4; ++group) {
        size_t digits = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            ++i;
            ++digits;
        }
        if (digits < 1 || digits > 3) return false;
        if (group < 3) {
            if (i >= line.size() || line[i] != '.') return false;
            ++i;
        }
    }
    if (i < line.size() && !isSpace(line[i]) && line[i] != '#') return false;
    out = line.substr(at, i - at);
    return true;
}

std::string identity(const char* path, bool dropWhiteSpace, bool& read) {
    char buffer[kIdentityBuffer] = {};
    int n = readFromTextFile(path, buffer, sizeof buffer, dropWhiteSpace ? 1 : 0);
    read = n > 0;
    return read ? std::string(buffer, static_cast<size_t>(n)) : "";
}

void refused(const VeskOptions& options, const char* option) {
    say(options, 1, stderr, kRecordInvalidParameters, "\"" + std::string(option) + "\"\n",
        fmt(vskMsg[kMsgOptionNotApplied], option));
}

bool set(ITESK4* e, const char* option, const std::string& value) {
    return e->lpVtbl->SetConfigValue(e, option, ZELMOR_TYPE_STRING, value.c_str()) >= 0;
}

}  // namespace

void setResolverSource(ResolverSource source) {
    gResolverSource = source;
}

int readResolvConf(const char* path, DnsServers& servers) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int found = 0;
    std::string line;
    int c = 0;
    while (found < 3 && c != EOF) {
        line.clear();
        while (line.size() < kResolvLine && (c = fgetc(f)) != EOF) {
            line += static_cast<char>(c);
            if (c == '\n' || c == '\r') break;
        }
        size_t at = line.find("nameserver");
        if (at == std::string::npos) continue;
        at += strlen("nameserver");
        while (at < line.size() && isSpace(line[at])) ++at;
        std::string address;
        if (dottedQuad(line, at, address)) {
            for (std::string& slot : servers.at) {
                if (slot.empty()) {
                    slot = address;
                    break;
                }
            }
            ++found;
        }
    }
    fclose(f);
    return found > 0 ? 1 : 0;
}

int getLocalDNSsettings(DnsServers& servers) {
    for (std::string& s : servers.at) s.clear();
    if ((gResolverSource ? gResolverSource : systemResolver)(servers)) return 1;
    for (std::string& s : servers.at) s.clear();
    return readResolvConf("/etc/resolv.conf", servers);
}

int configureLYR(VeskInfo* ctx, int requested) {
    int result = 1;
    DnsServers servers;
    static const char* const kEnvDns[3] = {"LYR_DNS_IP1", "LYR_DNS_IP2", "LYR_DNS_IP3"};
    bool fromEnv = false;
    for (int i = 0; i < 3; ++i)
        if (const char* v = env(kEnvDns[i])) {
            servers.at[i] = v;
            fromEnv = true;
        }
    if (!fromEnv && !ctx->options.lookupDnsServer.empty()) {
        const std::string& all = ctx->options.lookupDnsServer;
        size_t start = 0;
        for (int i = 0; i < 3 && start <= all.size(); ++i) {
            size_t comma = all.find(',', start);
            std::string piece =
                all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (piece.empty()) break;
            servers.at[i] = piece;
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    } else if (!fromEnv && !getLocalDNSsettings(servers)) {
        say(ctx->options, 1, stderr, kRecordErrorWarning,
            "\"failed to obtain local DNS settings\"\n", vskMsg[kMsgDnsSettingsFailed]);
        result = 0;
    }
    static const char* const kDnsOptions[3] = {"LYRDNSIP1", "LYRDNSIP2", "LYRDNSIP3"};
    for (int i = 0; i < 3; ++i) {
        if (servers.at[i].empty()) continue;
        ITESK4* e = ctx->engine.get();
        HRESULT r =
            e->lpVtbl->SetConfigValue(e, kDnsOptions[i], ZELMOR_TYPE_STRING, servers.at[i].c_str());
        if (r < 0 || r == ZELMOR_TESK_S_NOT_APPLIED) {
            refused(ctx->options, kDnsOptions[i]);
            result = 0;
        }
    }

    bool read = false;
    std::string customer;
    if (const char* file = env("LYR_CUSTOMER_ID_FILE")) customer = identity(file, true, read);
    if (!read && !ctx->options.customerIdFile.empty()) {
        customer = identity(ctx->options.customerIdFile.c_str(), true, read);
        if (!read) {
            say(ctx->options, 1, stderr, kRecordErrorWarning,
                "\"failed to read customer id from file " + q(ctx->options.customerIdFile) + "\"\n",
                fmt(vskMsg[kMsgFileReadFailed], ctx->options.customerIdFile.c_str()));
            return -1;
        }
    }
    if (!read) {
        if (ctx->dataDirectory.empty()) return 0;
        customer = identity((ctx->dataDirectory + "customer.id").c_str(), true, read);
        if (!read) return 0;
    }
    if (!set(ctx->engine.get(), requested ? "LYRHexIDCustomer" : "LYRCustomerId", customer)) {
        refused(ctx->options, "LYRCustomerId");
        return -1;
    }

    std::string machine;
    read = false;
    if (const char* file = env("LYR_MACHINE_ID_FILE")) machine = identity(file, false, read);
    if (!read && !ctx->options.machineIdFile.empty()) {
        machine = identity(ctx->options.machineIdFile.c_str(), true, read);
        if (!read) {
            say(ctx->options, 1, stderr, kRecordErrorWarning,
                "\"failed to read machine id from file " + q(ctx->options.machineIdFile) + "\"\n",
                fmt(vskMsg[kMsgFileReadFailed], ctx->options.machineIdFile.c_str()));
            return -1;
        }
    }
    if (!read) {
        machine.clear();
        for (const char* piece : kMachinePieces) machine += piece;
    }
    if (!set(ctx->engine.get(), requested ? "LYRHexIDMachine" : "LYRMachineId", machine)) {
        refused(ctx->options, "LYRMachineId");
        return -1;
    }
    const char* list = env("LYR_SERVER_LIST");
    if (!set(ctx->engine.get(), "LYRServerList", list ? list : kDefaultServerList)) {
        refused(ctx->options, "LYRServerList");
        return -1;
    }
    const char* domain = env("LYR_TOPLEVEL_DOMAIN");
    if (!set(ctx->engine.get(), "LYRTopLevelDomain", domain ? domain : kDefaultDomain)) {
        refused(ctx->options, "LYRTopLevelDomain");
        return -1;
    }
    if (requested && toggleTESKOption(ctx, "LYRSkyvet", ZELMOR_TYPE_U32, 1) < 0) {
        refused(ctx->options, "LYRSkyvet");
        return -1;
    }
    return result;
}

}  // namespace scanner
