#include "VeltoCore/Diagnostics/CrashReport.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"

namespace velto::core {

namespace {

std::string oneLine(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace

std::string CrashReport::fileName(Time date) {
    return fmt::format("exception-{:%Y-%m-%dT%H%M%S}Z.log",
                       std::chrono::floor<std::chrono::seconds>(date));
}

std::string CrashReport::text(std::string_view name, std::string_view reason,
                              const std::vector<std::string>& symbols, std::string_view version,
                              Time date) {
    std::string out = fmt::format("Velto {}\n时间：{}\n异常：{}\n原因：{}\n调用栈：\n",
                                  oneLine(version), base::Iso8601::format(date), oneLine(name),
                                  reason.empty() ? std::string("-") : oneLine(reason));
    for (const std::string& symbol : symbols)
        out += oneLine(symbol) + '\n';
    return out;
}

std::filesystem::path CrashReport::write(std::string_view name, std::string_view reason,
                                         const std::vector<std::string>& symbols,
                                         std::string_view version, const std::filesystem::path& to,
                                         Time date,
                                         const storage::StorageEnvironment& environment) {
    const std::filesystem::path file = to / fileName(date);
    storage::Directories(environment).create(to);
    storage::AtomicFile(environment)
        .write(text(name, reason, symbols, version, date), file, storage::Durability::full);
    return file;
}

}  // namespace velto::core
