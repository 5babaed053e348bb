// The function table the vendor's updater library exports (libruxupdater.so): a
// plain C interface, so that the library may be built apart from the daemon, which
// loads it at run time (UpdaterWrapper.h).
//
// The configuration travels as an XML property list (a dictionary; see
// UpdaterVendor.h for its keys). Results:
//   update_available: 16 or 17 when the catalogue step succeeded, anything else failed;
//   download_update:  0 when the distribution folder holds the update.
// During download_update the library calls the progress function on a thread of its
// choosing, once per event; an event text starting with "D" is a finished file of
// `bytes` bytes. Answering 0 asks it to stop. cancel may be called from any thread
// and ends the running step.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rux_updater;
typedef int (*rux_progress_fn)(struct rux_updater* updater, void* user, const char* event,
                               uint64_t bytes);

#define RUX_UPDATER_INTERFACE_VERSION 1u
#define RUX_UPDATER_INTERFACE_SYMBOL "rux_updater_get_interface"

struct rux_updater_interface {
    uint32_t version;  // RUX_UPDATER_INTERFACE_VERSION
    // NULL when the configuration is unusable.
    struct rux_updater* (*create)(const char* configuration_xml, size_t length);
    void (*destroy)(struct rux_updater* updater);
    void (*set_progress)(struct rux_updater* updater, void* user, rux_progress_fn progress);
    int (*update_available)(struct rux_updater* updater);
    int (*download_update)(struct rux_updater* updater);
    // Texts stay valid until the next call on the same updater.
    const char* (*string_from_result)(struct rux_updater* updater, int result);
    const char* (*error_details)(struct rux_updater* updater);
    void (*cancel)(struct rux_updater* updater);
};

const struct rux_updater_interface* rux_updater_get_interface(void);

#ifdef __cplusplus
}
#endif
