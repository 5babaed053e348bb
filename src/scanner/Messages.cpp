// The scanner's messages by index (272 entries, the last a sentinel), and the
// labels of the information records.
#include "scanner/Messages.h"

#include "foundation/core/BuildVersion.h"

namespace scanner {

// Callers pick texts by position, and translateSubType even adds a subtype to a first index, so an
// entry cannot be inserted, dropped or moved on its own. A comma lost between two entries joins
// them into one text and shifts all that follow; too few entries leave null pointers at the end.
// Most entries with "%" are formats whose conversions must fit the caller's arguments in number,
// order and type: "%ld" needs a long. Those with "%B" are strftime patterns for a struct tm and
// cannot go through PRINTF. ZELMOR_BUILD_VERSION has to be a string literal, as it is joined to
// its neighbours.
const char* const vskMsg[kMessageCount] = {
    /* 0 */ "No error occurred",
    /* 1 */ "Insufficient memory to initialise detection engine\n",
    /* 2 */ "Error initialising detection engine %s\n",
    /* 3 */ "Error initialising detection engine - invalid temporary directory\n",
    /* 4 */ "Error initialising detection engine - missing main virus data\n",
    /* 5 */ "Error initialising detection engine - missing part of virus data\n",
    /* 6 */ "Error initialising detection engine - virus data checksum error\n",
    /* 7 */ "Error initialising detection engine - unrecognised virus data part\n",
    /* 8 */ "Error initialising detection engine - wrong manifest format\n",
    /* 9 */ "Error initialising detection engine - unsupported manifest format version\n",
    /* 10 */ "Error registering notification callback [0x%08lx]\n",
    /* 11 */ "Error querying detection engine [0x%08lx]\n",
    /* 12 */ "Setting IDE directory not supported\n",
    /* 13 */ "Error with specified IDE directory\n",
    /* 14 */
    "\nWarning: Continuing with incomplete data at operator insistence.\nSome viruses may not be "
    "detected.\n\n",
    /* 15 */ "Error setting --use-incomplete-virus-data\n",
    /* 16 */ "Error setting --vdb-integrity-check\n",
    /* 17 */ "Error making virus data integrity report\n",
    /* 18 */ "The engine found on your system is a stub",
    /* 19 */ "VESK CLI for ",
    /* 20 */ "[UNKNOWN]",
    /* 21 */ "Could not retrieve all required information from the detection engine\n",
    /* 22 */ "Zelmor Anti-Virus\n",
    /* 23 */ "Version %s%s [%s]\n",
    /* 24 */ "Virus data version %s, %s\n",
    /* 25 */ "Virus data version %s\n",
    /* 26 */ "Version %s%s, %s [%s]\n",
    /* 27 */ "%B %Y",
    /* 28 */ "Includes detection for %ld viruses, trojans and worms\n",
    /* 29 */
    "Copyright (c) 1991-%04d Zelmor Ltd. All rights reserved. Build " ZELMOR_BUILD_VERSION ".\n",
    /* 30 */ "System time %X, System date %d %B %Y\n",
    /* 31 */ "Virus library date %02d %s %04d (%ld viruses)\n",
    /* 32 */ "Command line qualifiers are:",
    /* 33 */ "",
    /* 34 */ "Virus data manifest version %s\n",
    /* 35 */ "VDB integrity report:\n",
    /* 36 */ "%s %s %s\n",
    /* 37 */ "%s %s\n",
    /* 38 */ "Quick Scanning\n\n",
    /* 39 */ "Full Scanning\n\n",
    /* 40 */ "IDE",
    /* 41 */ "VDL",
    /* 42 */ "UPD",
    /* 43 */ "[Unknown]",
    /* 44 */ "IDE directory is: %s\n\n",
    /* 45 */ "Using %s file %s\n",
    /* 46 */ "File %s not loaded (corrupt)\n",
    /* 47 */ "File %s not loaded (incompatible version number)\n",
    /* 48 */ "File %s is older than 6 months\n",
    /* 49 */ "Invalid option '%s'\n\n",
    /* 50 */ "Error with quarantine options\n\n",
    /* 51 */ "Directory %s does not exist\n\n",
    /* 52 */ "%s must be a directory\n\n",
    /* 53 */ "Couldn't apply option '%s' to the detection engine [0x%08lx].\n",
    /* 54 */ "Couldn't apply option '%s' to the detection engine.\n",
    /* 55 */ "Failed to open log file '%s'.\n\n",
    /* 56 */ "Failed to open argument file '%s' for reading command line options.\n\n",
    /* 57 */ "Cannot use --args-file from within file: ignoring '%s'.\n",
    /* 58 */ "Warning: Ignoring argument %ld in argument file (starts '%s') - too long.\n\n",
    /* 59 */ "Failed to read or invalid content read from file '%s'.\n",
    /* 60 */ "Failed to obtain local DNS settings.\n",
    /* 61 */ "\t%s\n",
    /* 62 */ "\t%s [%s]\n",
    /* 63 */ "Could not check %s (format not supported)\n",
    /* 64 */ "Could not check %s (part of multi volume archive)\n",
    /* 65 */ "Could not check %s (corrupt)\n",
    /* 66 */ "Password protected file %s\n",
    /* 67 */ "%s is compressed\n",
    /* 68 */ "Could not open %s\n",
    /* 69 */ "Aborted checking %s - appears to be a 'zip bomb'\n",
    /* 70 */ "Could not check %s (virus scan failed)\n",
    /* 71 */ "Could not check %s (Kavrin could not be disabled)\n",
    /* 72 */ "Could not check %s (Zelmor Anti-Virus on-access scanner cannot be disabled)\n",
    /* 73 */ "Warning: Cannot use extended attributes - libattr library not found.\n\n",
    /* 74 */ "Warning: Cannot use extended attributes - library function not found.\n\n",
    /* 75 */ "Could not check %s (archive files nested too deeply)\n",
    /* 76 */ "Could not check %s - invalid temporary directory\n",
    /* 77 */ "Out of disk space checking %s - temporary directory is not large enough\n",
    /* 78 */ "Could not check %s (out of memory)\n",
    /* 79 */ "Could not check %s (unexpected error [0x%08lx])\n",
    /* 80 */ "Virus",
    /* 81 */ "Virus fragment",
    /* 82 */ ">>> %s '%s' found in file %s\n",
    /* 83 */ ">>> %s '%s' found in file %s [%s]\n",
    /* 84 */ ">>> Error retrieving information on virus found in file %s\n",
    /* 85 */ ">>> Error retrieving information on virus\n",
    /* 86 */ "Error retrieving information on error encountered whilst checking file %s\n",
    /* 87 */ "Error retrieving information on error encountered\n",
    /* 88 */ "PUA",
    /* 89 */ "PUA secondary",
    /* 90 */ ">>> %s '%s' (of type %s) found in %s %s\n",
    /* 91 */ ">>> %s '%s' (of type %s) found in %s %s [%s]\n",
    /* 92 */ "No PUAs were discovered.\n",
    /* 93 */ "%ld PUA was discovered.\n",
    /* 94 */ "%ld PUAs were discovered.\n",
    /* 95 */ ">>> File \"%s\" has been identified as suspicious '%s'.\n",
    /* 96 */ ">>> File \"%s\" [%s] has been identified as suspicious '%s'.\n",
    /* 97 */ ">>> New virus of type '%s' has been detected in %s.\n",
    /* 98 */ ">>> New virus of type '%s' has been detected in %s [%s].\n",
    /* 99 */ "No suspicious files were discovered.\n",
    /* 100 */ "%ld suspicious file was discovered.\n",
    /* 101 */ "%ld suspicious files were discovered.\n",
    /* 102 */ "Y",
    /* 103 */ "y",
    /* 104 */ "A",
    /* 105 */ "a",
    /* 106 */ " Yes\n",
    /* 107 */ " No\n",
    /* 108 */ " All\n",
    /* 109 */ "Error checking file [0x%08lx]\n",
    /* 110 */ "Proceed with disinfection of %s ([Y]es/[N]o/[A]ll) ?",
    /* 111 */ "Proceed with removal of %s ([Y]es/[N]o/[A]ll) ?",
    /* 112 */ "Proceed with quarantining %s ([Y]es/[N]o/[A]ll) ?",
    /* 113 */ "Proceed with moving %s ([Y]es/[N]o/[A]ll) ?",
    /* 114 */ "Proceed with renaming %s ([Y]es/[N]o/[A]ll) ?",
    /* 115 */
    "\nWarning: Some option(s) could not be set.  Your files may not be scanned as\nexpected: some "
    "viruses may not be detected.\n\n",
    /* 116 */ "an unknown time\n",
    /* 117 */ "\n%ld file swept in %s.\n",
    /* 118 */ "\n%ld files swept in %s.\n",
    /* 119 */ "\n%ld master boot record swept.",
    /* 120 */ "\n%ld master boot records swept.",
    /* 121 */ "\n%ld boot sector swept.",
    /* 122 */ "\n%ld boot sectors swept.",
    /* 123 */ "%ld error was encountered.\n",
    /* 124 */ "%ld errors were encountered.\n",
    /* 125 */ "No viruses were discovered.\n",
    /* 126 */ "%ld virus was discovered.\n",
    /* 127 */ "%ld viruses were discovered.\n",
    /* 128 */ "%ld file out of %ld was infected.\n",
    /* 129 */ "%ld files out of %ld were infected.\n",
    /* 130 */ "%ld compressed file was not checked.\n",
    /* 131 */ "%ld compressed files were not checked.\n",
    /* 132 */ "%ld encrypted file was not checked.\n",
    /* 133 */ "%ld encrypted files were not checked.\n",
    /* 134 */
    "For information on the threats found, visit the Zelmor threat "
    "centre:\nhttps://%s/threats/\n",
    /* 135 */ "Ending Zelmor Anti-Virus.\n",
    /* 136 */ "%ld hour, ",
    /* 137 */ "%ld hours, ",
    /* 138 */ "%d minute and ",
    /* 139 */ "%d minutes and ",
    /* 140 */ "%d second",
    /* 141 */ "%d seconds",
    /* 142 */ "Scan aborted by user.\n",
    /* 143 */ "Scan aborted due to an unrecoverable error.\n",
    /* 144 */ "Disinfection failed\n",
    /* 145 */ "Disinfection successful\n",
    /* 146 */ "Unknown disinfection error [0x%08lx]\n",
    /* 147 */ "Too many disinfection attempts for %s\n",
    /* 148 */ "Removal failed\n",
    /* 149 */ "Removal successful\n",
    /* 150 */ "Removal of this threat is not possible\n",
    /* 151 */ "Moving %s to %s failed\n",
    /* 152 */ "Moved %s to %s successfully\n",
    /* 153 */ "Renaming %s to %s failed\n",
    /* 154 */ "Renamed %s to %s successfully\n",
    /* 155 */ "Quarantine of %s failed\n",
    /* 156 */ "Quarantined %s successfully\n",
    /* 157 */ "Quarantined %s, but could not change owner\n",
    /* 158 */ "Quarantined %s successfully [%s]\n",
    /* 159 */ "Quarantined %s, but could not change owner [%s]\n",
    /* 160 */ "Failed to get results data from TESK\n",
    /* 161 */ "Warning: Failed to reset permissions on %s\n",
    /* 162 */ "No action taken against this file because it is a mailbox\n",
    /* 163 */ "<unknown>",
    /* 164 */ "file",
    /* 165 */ "process",
    /* 166 */ "registry key",
    /* 167 */ "registry value",
    /* 168 */ "INI file",
    /* 169 */ "cookie",
    /* 170 */ "LSP",
    /* 171 */ "Adware",
    /* 172 */ "Dialler",
    /* 173 */ "Hacktool",
    /* 174 */ "Spyware",
    /* 175 */ "RemoteAdmin",
    /* 176 */ "Other",
    /* 177 */ "<unknown>",
    /* 178 */ "unknown malware",
    /* 179 */ "suspicious file",
    /* 180 */ "File Sharing",
    /* 181 */ "Instant Messaging client",
    /* 182 */ "Voice over IP app.",
    /* 183 */ "Game",
    /* 184 */ "Digital Imaging app.",
    /* 185 */ "Media Player",
    /* 186 */ "Browser Plugin",
    /* 187 */ "Distributed computing app.",
    /* 188 */ "Toolbar",
    /* 189 */ "Internet browser",
    /* 190 */ "Email client",
    /* 191 */ "Desktop search tool",
    /* 192 */ "Mapping app.",
    /* 193 */ "PC remote management tool",
    /* 194 */ "Virtualisation app.",
    /* 195 */ "Proxy app.",
    /* 196 */ "Program launcher",
    /* 197 */ "Software updater",
    /* 198 */ "Optical media emulation",
    /* 199 */ "Security / coding tool",
    /* 200 */ "belongs to",
    /* 201 */ "File",
    /* 202 */ "Process",
    /* 203 */ "Registry key",
    /* 204 */ "Registry value",
    /* 205 */ "INI file",
    /* 206 */ "Cookie",
    /* 207 */ "LSP",
    /* 208 */ "Directory",
    /* 209 */ "Service",
    /* 210 */ "DLL",
    /* 211 */ "Unknown",
    /* 212 */ "has been cleaned up.",
    /* 213 */ "needs a reboot to complete cleanup.",
    /* 214 */ "was not cleaned up.",
    /* 215 */ "Warning: VESK messages loaded from default locale %s\n",
    /* 216 */
    "Warning: Cannot load VESK messages from message file - neither requested nor\ndefault locale "
    "can be found.  Using English messages instead.\n",
    /* 217 */
    "Warning: Cannot load VESK messages from message file - an error occurred\nreading the file.  "
    "Using English messages instead.\n",
    /* 218 */
    "Warning: Using English language - message file and Vesk have different\nversion numbers.\n",
    /* 219 */ "Warning: Using English language - message file is not valid for this platform\n",
    /* 220 */ "Product version           : %s%s\n",
    /* 221 */ "Engine version            : %s\n",
    /* 222 */ "Virus data version        : %s\n",
    /* 223 */ "User interface version    : 2.%02u.%03u%s\n",
    /* 224 */ "Platform                  : %s\n",
    /* 225 */ "Released                  : %d %B %Y\n",
    /* 226 */ "Total viruses (with IDEs) : %ld\n",
    /* 227 */ "Current system locale     : %s\n",
    /* 228 */ "Locale supported:         : %s",
    /* 229 */ "Locales supported:        : %s",
    /* 230 */ "                            %s",
    /* 231 */ "VDB manifest version      : %s\n",
    /* 232 */ "\nInformation on additional data files:\n",
    /* 233 */ "Data file name            : %s\n",
    /* 234 */ "Data file type            : %s\n",
    /* 235 */ "Data file date            : %d %B %Y, %H:%M:%S\n",
    /* 236 */ "Data file status          : %s\n",
    /* 237 */ "Loaded",
    /* 238 */ "Loaded but out of date",
    /* 239 */ "Not loaded",
    /* 240 */ "Default executable extensions:\n\n",
    /* 241 */ "\nFiles without extensions will also be scanned by default.\n",
    /* 242 */
    "Archive types supported:\n\nArchive name         Command line qualifier   Extension(s)\n",
    /* 243 */ "%-20s -%-20s    ",
    /* 244 */
    "\nTo scan all archive types, use -archive.  To scan a particular archive type,\nuse one of "
    "the command line qualifiers listed above.  -n or -no in front of\nthe command line qualifier "
    "disables scanning of that archive type.  For\nexample, to scan all archive types except zip, "
    "use -archive -nzip.\n\n",
    /* 245 */
    "  Usage: vesk [options] <path1> <path2>... <pathN> [include/exclude options]\n"
    "  where options are listed below.\n"
    "\n"
    "(For full details of all options, use vesk -h. [*] indicates option is default)\n"
    "\n",
    /* 246 */
    "  -sc [*] -f [ ] -di [ ] -s [*] -c [*] -b [*] -all [*] -rec [*] -remove [ ]\n"
    "  -dn [ ] -ss [ ] -eec [ ] -ext=<extension>,.. -p=<file> -idedir=<directory>\n"
    "  -exclude -include -v -vv -h \n"
    "  -zip [ ] -gzip [ ] -arj [ ] -cmz [ ] -tar [ ] -rar [ ] -cab [ ] -archive [ ]\n"
    "  -loopback [ ] -mime [ ] -oe [ ] -tnef [ ] -pua [ ] -suspicious [ ]\n"
    "  --reset-atime [ ] --stop-scan [*] --follow-symlinks [*]\n",
    /* 247 */
    "  --stay-on-filesystem [ ] --stay-on-machine  [*] --skip-special [*]\n"
    "  --backtrack-protection [*] --preserve-backtrack [*] --examine-x-bit [ ]\n"
    "  --show-file-details [ ] --quarantine [ ]\n"
    "  --quarantine:<uid=nnn>,<user=username>,<gid=nnn>,<group=groupname>,<mode=ppp>\n"
    "  -move=<quarantine directory> [ ] -rename [ ] --args-file=<file>\n"
    "  -mbr [ ] -bs=X,... [ ] -bs [ ] -cdr=X,...[ ]\n",
    /* 248 */ "",
    /* 249 */
    "  Usage: vesk [options] <path1> <path2>... <pathN> [include/exclude options]\n"
    "\n"
    "  where <path1>, <path2>... <pathN> may refer to files, directories or\n"
    "  filesystems.\n"
    "\n",
    /* 250 */
    "  Note: With the exception of the -include and -exclude options, it does not\n"
    "  matter where on the command line you specify an option: you can specify it\n"
    "  before, in the middle of, or after, a list of paths. Regardless of where it\n"
    "  appears, it is applied to all the paths on the command line. However, the\n"
    "  -exclude and -include options control whether the paths after them are\n"
    "  scanned, and therefore the position of these options does matter. If you\n"
    "  specify options which have opposing effects to each other (for example,\n"
    "  -archive followed by -narchive), then the latest one on the line takes effect\n"
    "  (in this example, -narchive would take effect).\n",
    /* 251 */
    "The following options may be prefixed with 'n' to invert their meaning\n"
    "(for example, '-nsc' is the inverse of '-sc'). [*] indicates the option\n"
    "is the default:\n"
    "\n"
    "  -sc         [*] : Scan dynamically compressed executables\n"
    "  -f          [ ] : Full scan\n"
    "  -extensive  [ ] : Scan complete contents of files\n"
    "  -di         [ ] : Disinfect infected items\n"
    "  -s          [*] : Run silently (do not list files swept)\n"
    "  -c          [*] : Ask for confirmation before disinfection/deletion\n"
    "  -b          [*] : Sound bell on virus detection\n"
    "  -all        [*] : Scan all files\n"
    "  -rec        [*] : Do recursive scan\n"
    "  -remove     [ ] : Remove infected objects\n"
    "  -dn         [ ] : Display file names as they are scanned\n"
    "  -ss         [ ] : Don't display anything except on error or virus\n"
    "  -eec        [ ] : Use extended error codes\n"
    "  -ext=extension,..     : Specify additional extensions to VESK\n",
    /* 252 */
    "  -p=<file>       : Write to logfile <file>\n"
    "\n",
    /* 253 */
    "  -idedir=<directory>   : Read IDEs from alternative directory\n"
    "  -exclude        : Exclude the following objects from scanning\n"
    "  -include        : Include the following objects in scanning\n"
    "                    (use after -exclude)\n"
    "  -v              : Display complete version information\n"
    "  -vv             : Display complete version information and details on\n"
    "                    extensions and archive types supported\n"
    "  -h              : Display this help and exit\n"
    "\n",
    /* 254 */ "",
    /* 255 */
    "The following options are related to archives and other special file types:\n"
    "\n"
    "  -zip        [ ] : Scan inside ZIP archives\n"
    "  -gzip       [ ] : Scan inside GZIP compressed files\n"
    "  -arj        [ ] : Scan inside ARJ archives\n"
    "  -cmz        [ ] : Scan inside Unix-compressed files\n"
    "  -tar        [ ] : Scan inside TAR archives\n"
    "  -rar        [ ] : Scan inside RAR archives\n"
    "  -archive    [ ] : All of the above\n"
    "  -cab        [ ] : Scan inside Microsoft Cabinet files\n"
    "  -loopback   [ ] : Scan inside loopback-type files\n"
    "  -mime       [ ] : Scan files encoded in MIME format\n"
    "  -oe         [ ] : Scan Microsoft Outlook Express mailbox files\n"
    "                    (requires -mime)\n"
    "  -tnef       [ ] : Scan inside TNEF files\n"
    "  -pua        [ ] : Scan for adware/PUAs\n"
    "  -suspicious [ ] : Scan for suspicious files\n"
    "\n",
    /* 256 */
    "The following options may be prefixed with 'no-' to invert their meaning\n"
    "(for example, '--no-reset-atime' is the inverse of '--reset-atime'.  [*]\n"
    "indicates the option is the default:\n"
    "\n"
    "  --reset-atime          [ ] : Reset file access time after scanning\n"
    "  --stop-scan            [*] : Abort scanning of files such as 'zip bombs'\n"
    "                               which require excessive amounts of time,\n"
    "                               disk space or memory to scan\n"
    "  --ignore-could-not-open[ ] : If a file cannot be opened, don't treat it as\n"
    "                               an error\n"
    "  --vdb-integrity-check  [ ] : Virus data integrity checking.\n"
    "  --vdb-integrity-info   [ ] : Print out virus data integrity information.\n"
    "                               (Only if --vdb-integrity-check is also set.)\n"
    "\n",
    /* 257 */
    "\n"
    "The following options are Unix-specific, and may be prefixed with 'no-'\n"
    "to invert their meaning (for example, '--no-follow-symlinks' is the\n"
    "inverse of '--follow-symlinks'). [*] indicates the option is the default:\n"
    "\n",
    /* 258 */
    "  --follow-symlinks      [*] : Scan the object pointed to by symbolic links\n"
    "  --stay-on-filesystem   [ ] : Attempt not to leave the starting filesystem\n"
    "                               (i.e. do not traverse mount points)\n"
    "  --stay-on-machine      [*] : Attempt not to leave the starting machine\n"
    "                               (i.e. do not traverse remote mount points)\n"
    "  --skip-special         [*] : Do not scan 'special' objects (/dev, /proc,\n"
    "                               /devices etc.)\n",
    /* 259 */
    "  --backtrack-protection [*] : Prevent repetition of work ('backtracking')\n"
    "                               due to symbolic links\n"
    "  --preserve-backtrack   [*] : Preserve the backtracking information for\n"
    "                               the duration of this run\n"
    "  --examine-x-bit        [ ] : Check files with an execute bit set\n",
    /* 260 */
    "  --show-file-details    [ ] : Show file ownership and permissions when\n"
    "                               displaying filenames\n"
    "  --quarantine           [ ] : (Simple form of --quarantine option)\n"
    "                               If file is infected with virus, attempt to\n"
    "                               change file owner to user running Zelmor\n"
    "                               Anti-Virus, and permissions to \n"
    "                                 -r-------- (0400)\n"
    "\n",
    /* 261 */
    "  --quarantine:<uid=nnn>,<user=user>,\n"
    "               <gid=nnn>,<group=group>,<mode=ppp>\n",
    /* 262 */
    "                         [ ] : (Detailed form of --quarantine option)\n"
    "                               If file is infected with virus, attempt to\n"
    "                               change file ownership, group ownership, and\n"
    "                               permissions to those specified as\n"
    "                               uid/user, gid/group, and mode.\n"
    "\n",
    /* 263 */
    "  -move=<quarantine directory>\n"
    "                         [ ] : Move infected files to a quarantine directory\n"
    "  -rename                [ ] : Append filename extension 'infected' to names of\n"
    "                               infected files (unless they already have this\n"
    "                               extension).\n",
    /* 264 */
    "  --args-file=<file>         : Read command line arguments (both options and\n"
    "                               directory/filenames) from file, taking\n"
    "                               arguments from the command line again when\n"
    "                               the end of the file is reached. A value of -\n"
    "                               for <file> specifies taking input from stdin.\n"
    "                               A small number of command line options may\n"
    "                               not be used within an args file, namely:-\n"
    "                               -eec, -neec, -p=, -s, -ns, -dn, -ndn.\n"
    "                               These can only be specified from the command\n"
    "                               line.\n"
    "\n",
    /* 265 */
    "The following options are specific to Linux and FreeBSD only.\n"
    "\n",
    /* 266 */
    "  -mbr        [ ] : Scan master boot records on all (physical) hard disks\n"
    "  -bs=X,...   [ ] : Scan boot sector of each drive listed\n"
    "  -bs         [ ] : Scan boot sectors on all (logical) drives\n"
    "  -cdr=X,...  [ ] : Scan boot sector in bootable image of each CD drive listed\n"
    "\n",
    /* 267 */
    "You need to have superuser rights in order to scan boot sectors.\n"
    "\n",
    /* 268 */ "",
    /* 269 */ "Zelmor Anti-Virus on-access scanner is active, but cannot be disabled.\n",
    /* 270 */ "Kavrin is active, but cannot be disabled.\n.",
    /* 271 */ "THEEND",
};

// PRINTF_MRLOG_INFO writes the label next to the tag made from the same index, so the order here
// is part of the log's format: index 8 gives "I008" with "Product information", and index 23 gives
// "I023" with "Error|Warning". Moving a label would change the meaning of a number that log
// readers may rely on. A new label goes at the end, with kRecordLabelCount raised to fit; a count
// above the number of labels would leave null pointers that the range check lets through. Labels
// are put between quotes without escaping, so they must not hold a double quote.
const char* const printkey[kRecordLabelCount] = {
    "Product Version",
    "Product Date",
    "TESK Version",
    "TESK Date",
    "Engine Version",
    "Engine Date",
    "Data Version",
    "Data Date",
    "Product information",
    "Invalid parameters",
    "Scanning information",
    "Virus Engine",
    "Virus Data",
    "Virus count",
    "Error count",
    "Int Virus Count",
    "Ext Virus Count",
    "Mac Virus Count",
    "Files Found",
    "Files Scanned",
    "Files Infected",
    "Files Disinfected",
    "Parameter",
    "Error|Warning",
    "Vesk Time",
    "Detections",
    "Bad command line option",
    "Identity information",
    "Cleanup",
    "Error Values",
};

}  // namespace scanner
