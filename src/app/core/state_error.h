// A failure caused by the state of the program or its stored data rather than by the format of an
// input: an operation that the current state does not allow (left group, changed membership,
// ended session). Its message is the user-facing Chinese text where there is one.
#pragma once

#include <stdexcept>
#include <string>

namespace lumavine {

class StateError : public std::runtime_error {
public:
    explicit StateError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

}  // namespace lumavine
