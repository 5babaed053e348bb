// The seam between the daemon and the update run. The worker thread hands each job
// to an engine; the engine reports every state through the reporter, whose answer
// says whether to go on (0) or abort (1). Once a report was answered with abort the
// engine sends no further report for that job.
#pragma once

#include <cstdint>
#include <optional>

#include "autoupdate/StatusRecord.h"
#include "autoupdate/base/FatalExit.h"

namespace autoupdate {

// A job's preferences (settings/Preferences.h), taken by reference only here.
struct UpdatePreferences;

enum LKAnswer : uint8_t { kLKGoOn = 0, kLKAbort = 1 };

class UpdateReporter {
  public:
    virtual ~UpdateReporter() = default;
    // Blocks until the main thread has taken the report. A null record tells that
    // the job was dropped (no network). `more`: another server will be tried.
    virtual uint8_t report(const lk_status_record* record, bool more) = 0;
};

class UpdateEngine {
  public:
    virtual ~UpdateEngine() = default;
    // Reads what the engine needs before any job comes (the daemon's start-up, after
    // the worker and before the status server); a fault it answers ends the daemon.
    virtual std::optional<Fatal> lk_update_init() { return std::nullopt; }
    // One update, started by `mode` (LKTrigger), with the job's own preferences. A
    // fault it answers ends the daemon; the job reported nothing after it.
    virtual std::optional<Fatal> perform(uint32_t mode, const UpdatePreferences& prefs,
                                         UpdateReporter& reporter) = 0;
    // Follows an installation the daemon was stopped during; `record` is a copy of
    // the status as it was restored.
    virtual void resume(const lk_status_record& record, UpdateReporter& reporter) = 0;
};

}  // namespace autoupdate
