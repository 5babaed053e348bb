// The one exception type of the web engine: a failure with a message. The flat
// function interface lets it through to its caller.
//
// A failure that ends the connection (traffic framed differently from how a server
// would read it, or input past one of the parsers' bounds) is marked as such: the
// engine catches it at its hands, logs it and stops relaying in both directions, so
// that nothing passes on unchecked.
#pragma once

#include <stdexcept>
#include <string>

namespace QOV {

class WebEngineException : public std::runtime_error {
  public:
    explicit WebEngineException(const std::string& message, bool endsConnection = false)
        : std::runtime_error(message), m_endsConnection(endsConnection) {}
    // A fixed text is thrown without a string made on the thrower's stack: the small
    // accessors that throw one when a chain is missing stay leaf calls, with no
    // stack guard on the path every byte takes.
    explicit WebEngineException(const char* message, bool endsConnection = false)
        : std::runtime_error(message), m_endsConnection(endsConnection) {}

    bool endsConnection() const { return m_endsConnection; }

  private:
    bool m_endsConnection;
};

}  // namespace QOV
