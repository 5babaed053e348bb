/*
 * Each thread's client lives in a record held in a pthread key, together with the number of opens
 * not yet closed. Open and close move that count, and the record is freed at the last close or at
 * thread exit, so a client pointer must not be used after either. Client messages are formatted
 * here and handed to services::log::emit with the client's identity and facility. The secure and
 * process calls go to emit directly and leave the thread's record alone.
 */
#include "services/log/Logger.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "services/log/LogSink.h"
#include "services/log/LoggerInternal.h"

// Holds its own copies of both strings, so the caller's buffers may go away after the open.
struct zelmor_log_client {
    std::string identity;
    std::string facility;
};

namespace {

using services::log::Field;

constexpr const char* kImplicitIdentity = "<no asl_client>";
constexpr const char* kImplicitFacility = "com.zelmor.logger";
constexpr const char* kSecureFacility = "com.zelmor.macbastion";
constexpr const char* kProcessFacility = "com.zelmor.process";
constexpr size_t kSecureBufferSize = 8192;

struct LoggerRecord {
    std::unique_ptr<zelmor_log_client> client;
    uint32_t count = 0;
};

// Goes up only once a record is stored in its thread's slot and down in freeRecord, so freeRecord
// must be given stored records only.
std::atomic<size_t> g_live_records{0};

pthread_key_t g_asl_client_key;
bool g_asl_client_key_ok = false;
pthread_once_t g_asl_client_key_once = PTHREAD_ONCE_INIT;

void freeRecord(LoggerRecord* record) {
    delete record;
    g_live_records.fetch_sub(1, std::memory_order_relaxed);
}

// A thread that ends with its logger still open gives its record back here;
// several objects on a thread may each forget their close.
extern "C" void zelmorlogger_client_destructor(void* value) {
    // pthreads calls this only for a non-null slot value, and clears the slot beforehand.
    freeRecord(static_cast<LoggerRecord*>(value));
}

void createKey() {
    g_asl_client_key_ok =
        pthread_key_create(&g_asl_client_key, zelmorlogger_client_destructor) == 0;
}

// The key, created once for the whole process; false if it could not be made.
bool haveKey() {
    pthread_once(&g_asl_client_key_once, createKey);
    return g_asl_client_key_ok;
}

LoggerRecord* threadRecord() {
    return haveKey() ? static_cast<LoggerRecord*>(pthread_getspecific(g_asl_client_key)) : nullptr;
}

const char* orDefault(const char* text, const char* fallback) {
    return text != nullptr ? text : fallback;
}

void openOnThisThread(const char* identity, const char* facility) {
    if (!haveKey()) return;
    if (LoggerRecord* record = threadRecord()) {
        // A nested open only counts: opening "a" and then "b" on one thread leaves the identity
        // "a" with a count of 2, and two closes are needed.
        ++record->count;
        return;
    }
    auto record = std::make_unique<LoggerRecord>();
    record->client = std::make_unique<zelmor_log_client>(
        zelmor_log_client{orDefault(identity, program_invocation_short_name),
                          orDefault(facility, kImplicitFacility)});
    record->count = 1;
    // If the slot cannot be set, the unique_ptr still owns the record and frees it on return;
    // ownership passes to the slot only with the release below.
    if (pthread_setspecific(g_asl_client_key, record.get()) != 0) return;
    record.release();
    g_live_records.fetch_add(1, std::memory_order_relaxed);
}

// Formats in two passes, the first only to measure. That pass uses a copy because vsnprintf
// consumes its va_list. A result of 5 characters gets a buffer of 6 for the terminator, then
// shrinks to 5. An empty result and a formatting error both give an empty string.
std::string format(const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(n));
    return text;
}

// Used only when the process could not make its thread key: messages still go out.
zelmor_log_client g_keyless_client{kImplicitIdentity, kImplicitFacility};

}  // namespace

namespace services::log::detail {
size_t liveThreadRecords() {
    return g_live_records.load(std::memory_order_relaxed);
}
}  // namespace services::log::detail

extern "C" {

void zelmorlogger_open(const char* identity, const char* facility) {
    openOnThisThread(identity, facility);
}

zelmor_log_client_t zelmorlogger_getclient(void) {
    if (LoggerRecord* record = threadRecord()) return record->client.get();
    // This implicit open counts as one like any other, so a later zelmorlogger_open on the thread
    // raises the count to 2 and keeps the implicit identity.
    openOnThisThread(kImplicitIdentity, kImplicitFacility);
    LoggerRecord* record = threadRecord();
    return record != nullptr ? record->client.get() : &g_keyless_client;
}

void zelmorlogger_close(void) {
    LoggerRecord* record = threadRecord();
    if (record == nullptr) return;
    if (--record->count > 0) return;
    // The slot is cleared before the record is freed; otherwise later calls on this thread, and
    // the key's destructor at its exit, would find a dangling pointer.
    pthread_setspecific(g_asl_client_key, nullptr);
    freeRecord(record);
}

void zelmorlogger_set_threshold(int level) {
    services::log::setThreshold(level);
}

int zelmorlogger_threshold(void) {
    return services::log::threshold();
}

int zelmorlogger_level_named(const char* name) {
    return name ? services::log::levelNamed(name) : -1;
}

void zelmor_vlog(zelmor_log_client_t client, int level, const char* fmt, va_list args) {
    if (fmt == nullptr) return;
    // Comes before the level check, so a NULL client opens the thread's record even when the
    // message then goes nowhere.
    if (client == nullptr) client = zelmorlogger_getclient();
    if (!services::log::reachesAnySink(level)) return;
    services::log::emit(client->identity, client->facility, level, format(fmt, args));
}

void zelmor_log(zelmor_log_client_t client, int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    zelmor_vlog(client, level, fmt, args);
    va_end(args);
}

void zelmor_secure_log(const char* identity, const char* fmt, ...) {
    if (fmt == nullptr) return;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kSecureBufferSize]);
    if (!buffer) return;
    va_list args;
    va_start(args, fmt);
    // vsnprintf counts the terminator within the 8192 bytes and returns the full length, so a
    // result of 10000 means a cut text and not an error.
    int n = std::vsnprintf(buffer.get(), kSecureBufferSize, fmt, args);
    va_end(args);
    // After an error the buffer's contents cannot be relied on, so the message goes out with an
    // empty text.
    if (n < 0) buffer[0] = '\0';
    // The sender fields the original message carried, under names of our own: the
    // journal keeps _UID and _GID for what it has checked itself.
    const Field fields[] = {
        {"ZELMOR_SENDER_GID", "80"},
        {"ZELMOR_SENDER_UID", "0"},
        {"ZELMOR_LEVEL", "Notice"},
    };
    // There is no reachesAnySink check on this path; emit applies the threshold itself, so with a
    // threshold of 3 this notice can reach only the capture file.
    services::log::emit(orDefault(identity, program_invocation_short_name), kSecureFacility,
                        ZELMOR_LEVEL_NOTICE, buffer.get(), fields);
}

void zelmor_process_log(int level, const char* fmt, ...) {
    // Tested before formatting, so a message that goes nowhere costs no allocation.
    if (fmt == nullptr || !services::log::reachesAnySink(level)) return;
    va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    services::log::emit(program_invocation_short_name, kProcessFacility, level, text);
}

}  // extern "C"
