#pragma once

// The question a stopped change puts to the user, and the answers it offers: `continue`
// runs the change on from where it stands, `keep` keeps the library as it now is and closes
// the change. `rollback` is a retired answer: it is still read from stored records and
// resolutions, never written (it is written as "keep") and never offered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class PlanJsonValue;

enum class ChangeAttentionAction { continue_, rollback, keep };

std::string_view rawValue(ChangeAttentionAction action);
std::optional<ChangeAttentionAction> changeAttentionActionFromRawValue(std::string_view text);
// The raw value, except that the retired rollback is written as "keep": peers and stored
// records know only continue and keep.
void encodeChangeAttentionAction(base::JsonWriter& writer, ChangeAttentionAction action);
// Exactly "continue", "rollback" or "keep"; dataCorrupted otherwise.
ChangeAttentionAction decodeChangeAttentionAction(const PlanJsonValue& value);

struct ChangeAttention {
    // The actions are taken as `offered` makes them.
    ChangeAttention(base::Uuid id, std::string title, std::string message,
                    std::vector<ChangeAttentionAction> actions);

    base::Uuid id;
    std::string title;
    std::string message;
    std::vector<ChangeAttentionAction> actions;

    friend bool operator==(const ChangeAttention&, const ChangeAttention&) = default;

    // The actions a question may offer: the given ones in order without the retired
    // rollback, or keep alone when nothing is left.
    static std::vector<ChangeAttentionAction> offered(std::vector<ChangeAttentionAction> actions);

    // Writes the offered actions; reads all four keys, each required, and offers what was
    // read.
    void encode(base::JsonWriter& writer) const;
    static ChangeAttention decode(const PlanJsonValue& value);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::ChangeAttention> {
    std::size_t operator()(const velto::core::ChangeAttention& attention) const;
};
