#pragma once

// Property-list values and their XML form, as preferences domains are kept on disk.
//
// The reader takes the XML property-list form only, and only what that form holds: the
// elements dict, array, string, integer, real, true, false, date and data below one plist
// element, comments, an XML declaration and a DOCTYPE without an internal subset. Entity
// declarations are never read: the five predefined entities and character references are
// the only references understood, anything else is refused. Files come from disk, so the
// reader has a size and a depth limit and fails cleanly past them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VeltoBase/Error.hpp"

namespace velto::core {

// A document that is not a property list this reader accepts, or a value the writer
// cannot put into XML (a string or key that is not UTF-8).
class PropertyListError : public base::Error {
public:
    explicit PropertyListError(std::string reason);
};

class PropertyList {
public:
    using Dictionary = std::map<std::string, PropertyList>;
    using Array = std::vector<PropertyList>;
    // Whole seconds in UTC, as the XML form keeps them.
    using Date = std::chrono::sys_seconds;
    struct Data {
        std::string bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    using Value =
        std::variant<Dictionary, Array, std::string, std::int64_t, double, bool, Date, Data>;

    struct Limits {
        std::size_t maxBytes = 4 * 1024 * 1024;
        // Nesting of dict and array elements; the root container is depth 1.
        std::size_t maxDepth = 64;
    };

    PropertyList() : value_(Dictionary{}) {}
    PropertyList(Value value) : value_(std::move(value)) {}
    PropertyList(Dictionary members) : value_(std::in_place_type<Dictionary>, std::move(members)) {}
    PropertyList(Array items) : value_(std::in_place_type<Array>, std::move(items)) {}
    PropertyList(const char* text) : value_(std::string(text)) {}
    PropertyList(std::string text) : value_(std::in_place_type<std::string>, std::move(text)) {}

    const Value& value() const { return value_; }
    Value& value() { return value_; }

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(value_);
    }

    // The one value of an XML property-list document. Throws PropertyListError.
    static PropertyList parseXml(std::string_view document, const Limits& limits);
    static PropertyList parseXml(std::string_view document) { return parseXml(document, Limits{}); }
    // The XML document of this value, with the usual declaration and DOCTYPE, tab indents,
    // dictionary keys in byte order and a final line feed. Throws PropertyListError.
    std::string toXml() const;

    friend bool operator==(const PropertyList& a, const PropertyList& b);

private:
    Value value_;
};

}  // namespace velto::core
