// The one exception type of the web engine: a failure with a message. The flat
// function interface lets it through to its caller.
#pragma once

#include <stdexcept>
#include <string>

namespace QOV {

class WebEngineException : public std::runtime_error {
public:
    explicit WebEngineException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace QOV
