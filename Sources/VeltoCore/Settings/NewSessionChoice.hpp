#pragma once

// The model choice with which a new conversation starts.
//
// The record holds the words model routing wrote ("claudeCode", "codex", ... for the tool;
// "saver", "auto", "max" for the tier) without checking them: what a stored choice means
// is routing's decision.
//
// JSON form: {"tool": string, "tier": string, "customProviderID"?, "effort"?,
// "localModel"?: string}. Reading fails when "tool" or "tier" is missing, null or not a
// string (an empty string is accepted), or when an optional key holds something other
// than a string or null; an optional key that is absent, null or "" reads as none. Other
// keys are ignored, so they do not survive a write.

#include <cstddef>
#include <optional>
#include <string>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Model/JSONValue.hpp"

namespace velto::core {

struct NewSessionChoice {
    std::string tool;
    std::string tier;
    std::optional<std::string> customProviderID;
    std::optional<std::string> effort;
    std::optional<std::string> localModel;

    NewSessionChoice(std::string tool, std::string tier,
                     std::optional<std::string> customProviderID = std::nullopt,
                     std::optional<std::string> effort = std::nullopt,
                     std::optional<std::string> localModel = std::nullopt)
        : tool(std::move(tool)),
          tier(std::move(tier)),
          customProviderID(std::move(customProviderID)),
          effort(std::move(effort)),
          localModel(std::move(localModel)) {}

    // The choice carried over from the retired "lastModelChoice" value: none unless it is an
    // object whose "tool" and "tier" are non-empty strings; then each optional key is taken
    // when it is a non-empty string and is none otherwise. Never fails.
    static std::optional<NewSessionChoice> migrated(const std::optional<JSONValue>& from);
    static std::optional<NewSessionChoice> migrated(const base::JsonNode* from);

    // Throws base::JsonError when the node is not a choice of the form above.
    static NewSessionChoice decode(const base::JsonNode& node);
    base::JsonNode encode() const;
    // Writes the object at the writer's current position.
    void encode(base::JsonWriter& writer) const;

    friend bool operator==(const NewSessionChoice&, const NewSessionChoice&) = default;
    std::size_t hash() const;
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::NewSessionChoice> {
    std::size_t operator()(const velto::core::NewSessionChoice& choice) const {
        return choice.hash();
    }
};
