// The two 16-byte tokens that authenticate every distributed-objects message between
// the system's programs, both formed from the machine's boot time, so that they are
// the same in every process and change with each boot.
//
// The two tables the tokens are formed from are a shared secret of the system's
// programs and the outside services. They live in the setting file
// kProfileTablesFile in the Config location (owned by root, mode 0640, group: the
// product group whose programs take part), one table per line as 32 hex digits:
//
//     # peer-authentication tables
//     system-table = 3c9a51e708d46fb2912ec57b40f816ad
//     client-table = e147b92c730ed658aa1f84c36d35f09b
//
// A missing file means the default tables (the values above); so does a file this
// program may not read (the normal case outside root and the product group, logged as a
// notice), and a malformed one or one root does not own (logged as an error), so that
// every program on the machine still agrees with every other.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "foundation/core/Value.h"
#include "foundation/loop/Bus.h"

inline constexpr const char* kProfileTablesFile = "peer-tokens.conf";

struct ProfileTables {
    foundation::dobj::Token system;
    foundation::dobj::Token client;
};

// The tables from the setting file (read once per process), or the defaults.
const ProfileTables& profileTables();
// What profileTables() does once: the tables from the setting file at `path`, or the
// defaults, logging why.
ProfileTables loadProfileTables(const std::string& path);
// The built-in tables, which every program uses when the setting file is missing
// or cannot be read by it.
const ProfileTables& defaultProfileTables();
// Parses the setting file's text; nullopt when it is malformed.
std::optional<ProfileTables> parseProfileTables(const std::string& text);
// The group allowed to read the tables, which is the group whose members may call
// the system's services besides root; nullopt when the file is missing or is not a
// regular file owned by root (then root alone may call).
std::optional<gid_t> profileGroup();

// Whole seconds of the boot instant: the kernel's btime (/proc/stat) as the first
// reader of this boot recorded it in the Run location (see BootTokens.cpp for why);
// -1.0 after printing the error with perror("sysctl") when it cannot be read. Found
// once per process (again only when the root prefix changes).
double systemBootTime();
// What systemBootTime() does once: the time in the record at `recordPath` when that is
// a regular file (not a link, never a FIFO), owned by root or by this process's user,
// naming boot `bootId`; otherwise btime, which is then recorded there for the boot when
// the record is missing or belongs to another boot (replacing it).
double bootTimeFromRecord(const std::string& recordPath, const std::string& bootId);
// /proc/sys/kernel/random/boot_id, read once.
const std::string& thisBootId();

// The tokens for a boot time, from given tables (what the two below use).
foundation::dobj::Token formSystemToken(const ProfileTables& t, double bootTime);
foundation::dobj::Token formClientToken(const ProfileTables& t, double bootTime);

// Formed afresh at every call from the current boot time and the tables.
foundation::Data systemProfileData();
foundation::Data clientProfileData();
