#pragma once

// The error of one type that a callable throws, so a test can compare it as a whole value.

#include <gtest/gtest.h>

#include <exception>
#include <optional>

namespace velto::test {

// The `Error` that `body` throws; nothing when it returns normally, so that comparing the
// answer with an expected error fails for a call that did not fail. Any other exception
// fails the test and answers nothing.
template <class Error, class Body>
std::optional<Error> errorOf(Body&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected another error, got: " << other.what();
    }
    return std::nullopt;
}

}  // namespace velto::test
