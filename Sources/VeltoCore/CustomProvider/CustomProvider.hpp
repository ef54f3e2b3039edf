#pragma once

// A user-defined API provider: an endpoint that speaks the OpenAI or the Anthropic wire
// format, under a name the user chose.
//
// JSON form: {"id": string, "name": string, "baseURL": URL string, "model": string
// (left out when absent), "format": "openAI" | "anthropic"}. Reading fails on a missing
// required key, a value of the wrong type, a "baseURL" that is not a URL or an unknown
// format word; keys it does not know are ignored (and so not written back). Still to come:
// the custom-provider service that keeps, probes and routes to the user's providers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

class CustomProvider {
public:
    enum class Format { openAI, anthropic };

    std::string id;
    std::string name;
    // The endpoint as written by the user; always passes `isURLString`.
    std::string baseURL;
    std::optional<std::string> model;
    Format format = Format::openAI;

    CustomProvider() = default;
    // Throws base::JsonError (invalidValue) when `baseURL` is not a URL.
    CustomProvider(std::string id, std::string name, std::string baseURL,
                   std::optional<std::string> model, Format format);

    // Throws base::JsonError when the node is not a provider object of the form above.
    static CustomProvider decode(const base::JsonNode& node);
    // Both refuse a `baseURL` that is not a URL (base::JsonError, invalidValue): what is
    // written always reads back.
    base::JsonNode encode() const;
    // Writes the object at the writer's current position.
    void encode(base::JsonWriter& writer) const;

    // Whether `text` is a URL reference: not empty, no white space, control characters or
    // the characters `"<>\^`{|}`, every "%" followed by two hexadecimal digits, at most one
    // "#". Characters beyond ASCII are accepted (internationalised addresses).
    static bool isURLString(std::string_view text);

    friend bool operator==(const CustomProvider&, const CustomProvider&) = default;
    std::size_t hash() const;

private:
    // base::JsonError (invalidValue) unless `isURLString(text)`.
    static void checkURL(std::string_view text);
};

// "openAI" or "anthropic".
std::string_view toString(CustomProvider::Format format);
// The format of that word; nothing for any other text (the comparison is exact).
std::optional<CustomProvider::Format> customProviderFormat(std::string_view word);

}  // namespace velto::core

template <>
struct std::hash<velto::core::CustomProvider> {
    std::size_t operator()(const velto::core::CustomProvider& provider) const {
        return provider.hash();
    }
};
