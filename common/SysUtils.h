#pragma once

#include <exception>
#include <string>

// The base of every exception the system raises itself. Its message is an
// 8-bit byte string like every other text of the system.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}

    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

protected:
    std::string FMessage;
};
