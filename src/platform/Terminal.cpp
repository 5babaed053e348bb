// Terminal control for the scanner's prompts, and dates in English whatever the
// system's locale.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/Find.h"

namespace {

// Sunday stands at both ends, so weekday numbers 0 and 7 give the same name.
const char* const kShortDays[8] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const kLongDays[8] = {"Sunday",   "Monday", "Tuesday",  "Wednesday",
                                  "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

int terminalFd(FILE* stream) {
    if (!stream) return -1;
    int fd = fileno(stream);
    return (fd >= 0 && isatty(fd)) ? fd : -1;
}

// Appends `piece` when it fits the capacity; false as soon as one does not.
bool append(char* buffer, size_t capacity, size_t* length, const char* piece, size_t n) {
    // *length never exceeds the capacity, so this subtraction cannot wrap, whereas adding n to
    // *length could.
    if (n > capacity - *length) return false;
    memcpy(buffer + *length, piece, n);
    *length += n;
    return true;
}

// An index outside the table gives an empty string, so a bad field in `tm` prints nothing instead
// of reading past the array.
const char* fromTable(const char* const* table, int size, int index) {
    return (index >= 0 && index < size) ? table[index] : "";
}

}  // namespace

extern "C" {

// Returns the former echo state as 0 or 1, which a caller can pass back as `on` to restore the
// terminal after a prompt. When the stream is no terminal or its settings cannot be read, the
// result is 1 and nothing is changed.
int zelmorSetEchoStatus(FILE* stream, int on) {
    int fd = terminalFd(stream);
    if (fd < 0) return 1;
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return 1;
    int previous = (t.c_lflag & ECHO) != 0;
    if (on)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSANOW, &t);
    return previous;
}

// Discards input the terminal has received but nobody has read yet; characters already in the
// buffer of `stream` stay there. Gives 0 on success and 1 on failure.
int zelmorFlushInputHnd(FILE* stream) {
    if (!stream) return 1;
    return tcflush(fileno(stream), TCIFLUSH) == 0 ? 0 : 1;
}

// Drops output not yet transmitted rather than waiting for it, so text that must appear has to be
// drained before this call.
int zelmorFlushOutputHnd(FILE* stream) {
    if (!stream) return 1;
    return tcflush(fileno(stream), TCOFLUSH) == 0 ? 0 : 1;
}

int zelmorIsATerminal(FILE* stream) {
    return terminalFd(stream) >= 0;
}

const char* zelmorSetLocale(int, const char*) {
    return "en_GB";
}

const char* zelmorGetLocale(void) {
    return "en_GB";
}

size_t zelmorStrftime(char* buffer, size_t capacity, const char* format, const struct tm* tm) {
    return nonL10Nstrftime(buffer, capacity, format, tm);
}

// Builds the text piece by piece: each conversion either fills `piece` or points `text` at a
// constant name, and append then copies it. Names come from the tables above, so the system locale
// has no influence.
size_t nonL10Nstrftime(char* buffer, size_t capacity, const char* format, const struct tm* tm) {
    if (!buffer || !format || !tm) return 0;
    size_t length = 0;
    char piece[64];
    for (const char* p = format; *p; ++p) {
        const char* text = piece;
        size_t n;
        // A percent sign at the very end has no conversion letter and is copied as it is.
        if (*p != '%' || p[1] == 0) {
            piece[0] = *p;
            n = 1;
        } else {
            char c = *++p;
            // tm_year counts from 1900, so 124 stands for 2024.
            int year = tm->tm_year + 1900;
            switch (c) {
                case 'a':
                    text = fromTable(kShortDays, 8, tm->tm_wday);
                    break;
                case 'A':
                    text = fromTable(kLongDays, 8, tm->tm_wday);
                    break;
                case 'b':
                    text = fromTable(kShortMonths, 12, tm->tm_mon);
                    break;
                case 'B':
                    text = fromTable(kLongMonths, 12, tm->tm_mon);
                    break;
                case 'd':
                    snprintf(piece, sizeof piece, "%02d", tm->tm_mday);
                    break;
                case 'e':
                    // Pads with a space where %d pads with a zero: the fifth is " 5" here and "05"
                    // there.
                    snprintf(piece, sizeof piece, "%2d", tm->tm_mday);
                    break;
                case 'H':
                    snprintf(piece, sizeof piece, "%02d", tm->tm_hour);
                    break;
                case 'M':
                    snprintf(piece, sizeof piece, "%02d", tm->tm_min);
                    break;
                case 'S':
                    snprintf(piece, sizeof piece, "%02d", tm->tm_sec);
                    break;
                case 'T':
                case 'X':
                    snprintf(piece, sizeof piece, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min,
                             tm->tm_sec);
                    break;
                case 'x':
                    // Day, full month name and year, as in "05 March 2024".
                    snprintf(piece, sizeof piece, "%02d %s %4d", tm->tm_mday,
                             fromTable(kLongMonths, 12, tm->tm_mon), year);
                    break;
                case 'Y':
                    snprintf(piece, sizeof piece, "%4d", year);
                    break;
                case 'Z':
                    // Fills tzname from the environment before it is read. A negative tm_isdst
                    // means unknown and prints no zone.
                    tzset();
                    text = (tm->tm_isdst == 0 || tm->tm_isdst == 1) ? tzname[tm->tm_isdst] : "";
                    break;
                // Other letters are copied without their percent sign, which also makes "%%" print
                // "%".
                default:
                    piece[0] = c;
                    piece[1] = 0;
                    break;
            }
            n = strlen(text);
        }
        // The first piece that does not fit ends the call with 0. Earlier pieces are already in
        // the buffer without a terminator, so the caller must not use its contents then.
        if (!append(buffer, capacity, &length, text, n)) return 0;
    }
    if (length < capacity) buffer[length] = 0;
    return length;
}

}  // extern "C"
