#pragma once

// What sort of change a record or plan describes. Every record and plan carries its kind
// with its initiator, so the initiator comes along.

#include <optional>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/ChangeInitiator.hpp"

namespace velto::core {

class PlanJsonValue;

// Cases in their declaration order; each one's text is its name. `undo` is retired: it is
// still read from stored records but never written, and a new change of that kind is
// refused.
enum class ChangeKind {
    move,
    rename,
    reorder,
    trash,
    restore,
    duplicate,
    create,
    merge,
    organize,
    adopt,
    distill,
    import,
    install,
    migrate,
    fileArea,
    fixup,
    repair,
    undo,
    libraryMove,
    aiRun,
};

inline constexpr int kChangeKindCount = 20;

std::string_view rawValue(ChangeKind kind);
// Exact, case-sensitive match of one of the twenty names.
std::optional<ChangeKind> changeKindFromRawValue(std::string_view text);
// Its name, except that `undo` is written as "fileArea" (older readers know no "undo").
void encodeChangeKind(base::JsonWriter& writer, ChangeKind kind);
// Any of the twenty names (so "undo" reads as `undo`); dataCorrupted otherwise.
ChangeKind decodeChangeKind(const PlanJsonValue& value);

}  // namespace velto::core
