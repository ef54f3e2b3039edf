#pragma once

// Points a blocked move or trash step at the place its Bubble folder went meanwhile.
//
// A Bubble folder keeps its identity marker wherever somebody moves or renames it, so a step
// that found nothing at its path may follow the one folder of the library that carries its
// marker. The folder settings stay consistent: the folder's name is taken out of the child
// order of the settings of the folder it now lies in, by the record's own later write of
// those settings where it has one, else by a write added at the end of the record.
//
// Stateless. Contents it writes into the record are inline; the caller moves large ones into
// blobs.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Journal/Runner/StepRunner.hpp"

namespace velto::core {

class JournalReplanner {
public:
    // The settings file of a folder and the marker of the folder it belongs to; no marker
    // for the library's own settings.
    struct Settings {
        std::filesystem::path file;
        std::optional<base::Uuid> marker;

        friend bool operator==(const Settings&, const Settings&) = default;
    };

    // Re-points the planned operation of step `index` (a valid position) at the folder that
    // now carries its marker: true when the record changed (it may have gained a step);
    // false when re-planning does not apply (not a move or trash, no marker, the item still
    // in place, no such folder or several). Errors of the search, of reading and decoding
    // the settings and of encoding them pass on.
    static bool replan(ChangeRecord& record, std::size_t index, const StepRunner& runner);

    // The one folder at or below the library root whose marker is `marker`; nothing when
    // none or several carry it. Hidden entries and symbolic links are never entered.
    static std::optional<std::filesystem::path> find(const base::Uuid& marker,
                                                     const StepRunner& runner);

    // The settings of the nearest folder above `url` that carries a marker, or the library's
    // own settings when none does below the library root.
    static Settings parentSettings(const std::filesystem::path& url, const JournalPaths& paths);
};

}  // namespace velto::core
