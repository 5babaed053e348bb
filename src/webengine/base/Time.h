// A point in time (or a duration) as seconds and microseconds, the layout of the
// system's time-of-day record. The engine uses it only for its statistics line.
#pragma once

#include <cstdint>
#include <ostream>

namespace QOV {

class Time {
  public:
    Time() = default;
    Time(int64_t seconds, int32_t microseconds);

    static Time now();
    // The time of day as the kernel last stamped it (a few milliseconds coarse),
    // read without asking the clock hardware: for the hold periods the engine
    // times on every piece. A sum of many such differences keeps its meaning.
    static Time coarseNow();
    // Reads the time of day as well: the statistics only need differences.
    static Time monotonic();

    static const Time m_empty;  // "unset"

    int64_t seconds() const { return m_seconds; }
    int32_t microseconds() const { return m_microseconds; }

    bool operator==(const Time& other) const;
    bool operator<(const Time& other) const;
    bool operator>(const Time& other) const;
    Time operator+(const Time& other) const;
    Time operator-(const Time& other) const;
    Time& operator+=(const Time& other);
    Time& operator-=(const Time& other);

    void addMilliseconds(long amount);
    int64_t milliseconds() const;
    void describe(std::ostream& stream) const;

  private:
    int64_t m_seconds = 0;
    int32_t m_microseconds = 0;
};

}  // namespace QOV
