#include "VeltoCore/Diagnostics/DiagnosticFiles.hpp"

#include <algorithm>
#include <string_view>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"
#include "VeltoStorage/Files/JsonFile.hpp"

namespace velto::core {

namespace {

constexpr base::JsonReadOptions kLineLimits{.maxDepth = 8, .maxBytes = 64 * 1024};

}  // namespace

DiagnosticFiles::Contents DiagnosticFiles::read(storage::FileSystem& fs,
                                                const std::filesystem::path& file,
                                                DiagnosticEvent::Time now) {
    Contents contents;
    std::string text;
    try {
        text = storage::JsonFile::readText(fs, file, kMaximumFileBytes);
    } catch (const base::JsonError& error) {
        if (error.kind() != base::JsonError::Kind::sizeLimit) throw;
        contents.skipped = 1;
        contents.firstFailure = DiagnosticErrorCode::make(error);
        return contents;
    } catch (const std::exception& error) {
        if (missing(error)) return contents;
        throw;
    }

    base::JsonReader reader(kLineLimits);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        try {
            contents.events.push_back(DiagnosticEvent::decode(line, reader));
        } catch (const std::exception& error) {
            if (contents.skipped++ == 0) contents.firstFailure = DiagnosticErrorCode::make(error);
        }
    }
    bound(contents.events, now);
    return contents;
}

std::vector<DiagnosticEvent> DiagnosticFiles::events(storage::FileSystem& fs,
                                                     const std::filesystem::path& file,
                                                     DiagnosticEvent::Time now) {
    return read(fs, file, now).events;
}

void DiagnosticFiles::bound(std::vector<DiagnosticEvent>& events, DiagnosticEvent::Time now) {
    const DiagnosticEvent::Time oldest = now - kRetention;
    std::erase_if(events, [&](const DiagnosticEvent& event) { return event.t < oldest; });
    if (events.size() > kMaximumEvents) {
        events.erase(events.begin(), events.end() - static_cast<std::ptrdiff_t>(kMaximumEvents));
    }
}

bool DiagnosticFiles::missing(const std::exception& error) {
    const std::string code = DiagnosticErrorCode::make(error);
    return code == DiagnosticErrorCode::system(DiagnosticErrorCode::kCocoaDomain, 260) ||
           code == DiagnosticErrorCode::system(DiagnosticErrorCode::kCocoaDomain, 4);
}

bool DiagnosticFiles::missing(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return missing(failure);
    } catch (...) {
        return false;
    }
}

}  // namespace velto::core
