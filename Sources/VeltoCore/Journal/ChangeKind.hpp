#pragma once

// What sort of change a change is, and who started it. Still to come: the record journal
// that runs changes.

#include <optional>
#include <string_view>

#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

class PlanJsonValue;

// Cases in their declaration order; each one's text is its name.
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

enum class ChangeInitiator { user, ai, system, external };

std::string_view rawValue(ChangeInitiator initiator);
std::optional<ChangeInitiator> changeInitiatorFromRawValue(std::string_view text);
void encodeChangeInitiator(base::JsonWriter& writer, ChangeInitiator initiator);
ChangeInitiator decodeChangeInitiator(const PlanJsonValue& value);

}  // namespace velto::core
