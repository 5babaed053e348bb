/*
 * Does arithmetic and comparison on seconds plus microseconds. Sums and differences go through
 * normalised, which brings the microseconds into 0 to 999999; the comparisons and milliseconds
 * rely on that range. The constructor stores its arguments as they are, so its callers must keep
 * to the range themselves.
 */
#include "webengine/base/Time.h"

#include <sys/time.h>
#include <time.h>

namespace QOV {

const Time Time::m_empty;

namespace {
constexpr int64_t kMicro = 1000000;

Time normalised(int64_t seconds, int64_t micro) {
    seconds += micro / kMicro;
    micro %= kMicro;
    // Division truncates toward zero, so a negative rest borrows a second: 5.2 s minus 3.7 s
    // arrives as 2 and -500000 and becomes 1 and 500000.
    if (micro < 0) {
        micro += kMicro;
        --seconds;
    }
    return Time(seconds, static_cast<int32_t>(micro));
}
}  // namespace

Time::Time(int64_t seconds, int32_t microseconds)
    : m_seconds(seconds), m_microseconds(microseconds) {}

Time Time::coarseNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return Time(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec / 1000));
}

Time Time::now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return Time(tv.tv_sec, static_cast<int32_t>(tv.tv_usec));
}

Time Time::monotonic() {
    return now();
}

bool Time::operator==(const Time& o) const {
    return m_seconds == o.m_seconds && m_microseconds == o.m_microseconds;
}
bool Time::operator<(const Time& o) const {
    // Microseconds decide only between equal seconds.
    return m_seconds != o.m_seconds ? m_seconds < o.m_seconds : m_microseconds < o.m_microseconds;
}
bool Time::operator>(const Time& o) const {
    return o < *this;
}

Time Time::operator+(const Time& o) const {
    return normalised(m_seconds + o.m_seconds, int64_t{m_microseconds} + o.m_microseconds);
}

Time Time::operator-(const Time& o) const {
    return normalised(m_seconds - o.m_seconds, int64_t{m_microseconds} - o.m_microseconds);
}

Time& Time::operator+=(const Time& o) {
    return *this = *this + o;
}
Time& Time::operator-=(const Time& o) {
    return *this = *this - o;
}

void Time::addMilliseconds(long amount) {
    *this = normalised(m_seconds, int64_t{m_microseconds} + int64_t{amount} * 1000);
}

int64_t Time::milliseconds() const {
    // A negative duration works too: minus half a second is held as -1 and 500000, giving -1000 +
    // 500 = -500.
    return m_seconds * 1000 + m_microseconds / 1000;
}

void Time::describe(std::ostream& stream) const {
    stream << "[Time " << m_seconds << "s " << m_microseconds << "us]";
}

}  // namespace QOV
