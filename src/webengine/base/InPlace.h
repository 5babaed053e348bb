// A class's state kept inside its object instead of in a block of its own, while
// the state's type stays out of the class's header: the header gives the room,
// and the source file, where the type is complete, makes, reads and ends it.
#pragma once

#include <cstddef>
#include <new>

namespace QOV {

template <size_t Size, size_t Align>
class InPlace {
  public:
    InPlace() = default;
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;

    // Default-initialised: only what has an initialiser is written.
    template <typename T>
    void make() {
        static_assert(sizeof(T) <= Size && alignof(T) <= Align, "the room is too small");
        ::new (m_bytes) T;  // the global form: a pooled T hides placement new
    }
    template <typename T>
    T& get() {
        return *std::launder(reinterpret_cast<T*>(m_bytes));
    }
    template <typename T>
    const T& get() const {
        return *std::launder(reinterpret_cast<const T*>(m_bytes));
    }
    template <typename T>
    void end() {
        get<T>().~T();
    }

  private:
    alignas(Align) unsigned char m_bytes[Size];
};

}  // namespace QOV
