// The error classes that cross the module boundary. They are complete here
// because hosts (and their port dispatchers) create and throw them too.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vm30 {

// Base of every error the driver raises. The message is Windows-1251 text.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}

    [[nodiscard]] const std::string& Message() const noexcept { return message_; }
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// An exchange with a dispenser failed.
class ESerialIO : public Exception {
public:
    using Exception::Exception;
};

// A value did not fit the protocol field it was to be written into.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An operation without an implementation was called.
class EAbstractError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace vm30
