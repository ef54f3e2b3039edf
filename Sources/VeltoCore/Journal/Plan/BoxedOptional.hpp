#pragma once

// An optional value kept on the heap: the interface of std::optional for the fields a plan
// step rarely fills. A step names a handful of large values of which most steps use one or
// none; held inline they made every step several hundred bytes, and a plan of many steps
// spent its time growing and moving them. A copy copies the value; a move moves the box.

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {

template <class T>
class BoxedOptional {
public:
    using value_type = T;

    BoxedOptional() noexcept = default;
    BoxedOptional(std::nullopt_t) noexcept {}
    BoxedOptional(const T& value) : value_(std::make_unique<T>(value)) {}
    BoxedOptional(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
    BoxedOptional(const std::optional<T>& value) {
        if (value) value_ = std::make_unique<T>(*value);
    }
    BoxedOptional(std::optional<T>&& value) {
        if (value) value_ = std::make_unique<T>(std::move(*value));
    }
    BoxedOptional(const BoxedOptional& other)
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    BoxedOptional(BoxedOptional&&) noexcept = default;
    ~BoxedOptional() = default;

    BoxedOptional& operator=(const BoxedOptional& other) {
        if (this != &other) assign(other.value_.get());
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, BoxedOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             std::constructible_from<T, U&&> && std::assignable_from<T&, U&&>) BoxedOptional&
    operator=(U&& value) {
        if (value_) {
            *value_ = std::forward<U>(value);
        } else {
            value_ = std::make_unique<T>(std::forward<U>(value));
        }
        return *this;
    }
    BoxedOptional& operator=(const std::optional<T>& value) {
        assign(value ? &*value : nullptr);
        return *this;
    }
    BoxedOptional& operator=(std::optional<T>&& value) {
        if (value) {
            *this = std::move(*value);
        } else {
            value_.reset();
        }
        return *this;
    }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T&& operator*() && { return std::move(*value_); }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    template <class... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    // The value as a std::optional, copied.
    std::optional<T> optional() const {
        if (!value_) return std::nullopt;
        return *value_;
    }

    friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
        return a.value_ ? b.value_ && *a.value_ == *b.value_ : !b.value_;
    }
    friend bool operator==(const BoxedOptional& a, std::nullopt_t) { return !a.value_; }
    friend bool operator==(const BoxedOptional& a, const T& b) {
        return a.value_ && *a.value_ == b;
    }
    friend bool operator==(const BoxedOptional& a, const std::optional<T>& b) {
        return a.value_ ? b && *a.value_ == *b : !b;
    }

private:
    void assign(const T* value) {
        if (!value) {
            value_.reset();
        } else if (value_) {
            *value_ = *value;
        } else {
            value_ = std::make_unique<T>(*value);
        }
    }

    std::unique_ptr<T> value_;
};

// Hashes as the std::optional of the same value does.
template <class T>
void hashInto(std::size_t& seed, const BoxedOptional<T>& value) {
    mixHash(seed, value.has_value());
    if (value) hashInto(seed, *value);
}

}  // namespace velto::core
