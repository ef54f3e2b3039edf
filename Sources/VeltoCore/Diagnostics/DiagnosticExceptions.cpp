#include "VeltoCore/Diagnostics/DiagnosticExceptions.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Text/Regex.hpp"
#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/NameResolver.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 29> kNames{
    // Fatal signals.
    "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT", "SIGTRAP", "SIGSYS",
    // Standard exception types, as demangled.
    "std::exception", "std::bad_alloc", "std::bad_array_new_length", "std::bad_cast",
    "std::bad_typeid", "std::bad_function_call", "std::bad_optional_access",
    "std::bad_variant_access", "std::bad_weak_ptr", "std::bad_exception", "std::logic_error",
    "std::invalid_argument", "std::domain_error", "std::length_error", "std::out_of_range",
    "std::runtime_error", "std::range_error", "std::overflow_error", "std::underflow_error",
    "std::system_error", "std::filesystem::__cxx11::filesystem_error", "std::future_error"};

bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

struct Record {
    std::string name;
    DiagnosticExceptions::Time time;
};

}  // namespace

bool DiagnosticExceptions::isKnownName(std::string_view name) {
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::optional<DiagnosticExceptions::Time> DiagnosticExceptions::recordTime(std::string_view name) {
    constexpr std::string_view prefix = "exception-";
    constexpr std::string_view extension = ".log";
    if (!name.starts_with(prefix) || !name.ends_with(extension)) return std::nullopt;
    const std::string_view stamp =
        name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    // yyyy-MM-ddTHHmmssZ
    if (stamp.size() != 18 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' ||
        stamp[17] != 'Z') {
        return std::nullopt;
    }
    const std::string_view year = stamp.substr(0, 4), month = stamp.substr(5, 2),
                           day = stamp.substr(8, 2), hour = stamp.substr(11, 2),
                           minute = stamp.substr(13, 2), second = stamp.substr(15, 2);
    for (std::string_view part : {year, month, day, hour, minute, second}) {
        if (!isDigits(part)) return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(number(year)),
                                           std::chrono::month(static_cast<unsigned>(number(month))),
                                           std::chrono::day(static_cast<unsigned>(number(day)))};
    // Strict: no 31 February, no hour 24, no leap second.
    if (!date.ok() || number(hour) > 23 || number(minute) > 59 || number(second) > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(number(hour)) +
           std::chrono::minutes(number(minute)) + std::chrono::seconds(number(second));
}

std::string DiagnosticExceptions::version(std::string_view line) {
    static const base::Regex pattern(
        "(?:dev|[0-9]+\\.[0-9]+\\.[0-9]+(?:-[A-Za-z0-9.-]+)?) \\([0-9]+ · "
        "(?:[a-fA-F0-9]{7,40}(?:-dirty)?|unknown|未打包)\\)");
    try {
        if (auto match = pattern.firstMatch(line);
            match && match->begin() == 0 && match->end() == line.size()) {
            return std::string(line);
        }
    } catch (const base::RegexError&) {
        // A failure of the engine counts as no match.
    }
    return "已省略";
}

std::string DiagnosticExceptions::summary(std::string_view text, Time time) {
    const std::vector<std::string_view> all = lines(text);
    std::string shownVersion = "已省略";
    if (!all.empty() && all.front().starts_with("Velto ")) {
        shownVersion = version(all.front().substr(6));
    }
    std::optional<std::string_view> name;
    std::optional<std::size_t> stack;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!name && all[i].starts_with("异常："))
            name = all[i].substr(std::string_view("异常：").size());
        if (!stack && all[i] == "调用栈：") {
            stack = static_cast<std::size_t>(
                std::count_if(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(),
                              [](std::string_view line) { return !line.empty(); }));
        }
    }
    return fmt::format("时间：{}；版本：{}；异常：{}；调用栈行数：{}",
                       base::Iso8601::format(base::Iso8601::TimePoint(time)), shownVersion,
                       name && isKnownName(*name) ? std::string(*name) : std::string("其它异常"),
                       stack ? std::to_string(*stack) : std::string("已省略"));
}

std::string DiagnosticExceptions::read(storage::FileSystem& fs,
                                       const std::filesystem::path& directory) {
    std::vector<Record> records;
    auto handle = storage::DirectoryHandle::open(fs, directory);
    if (!handle) {
        if (handle.error() != -ENOENT) {
            if (storage::isLinkRefusal(handle.error())) {
                throw storage::StorageError::symbolicLink(directory.string());
            }
            throw storage::StorageError::io(directory.string(), -handle.error());
        }
    } else {
        const int rc =
            storage::NameResolver::forEachEntry(fs, handle->fd(), [&](std::string_view name) {
                if (auto time = recordTime(name)) records.push_back({std::string(name), *time});
            });
        if (rc < 0) throw storage::StorageError::io(directory.string(), -rc);
    }
    if (records.empty()) return "没有异常记录";

    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.time > b.time; });
    if (records.size() > kMaximumRecords) records.resize(kMaximumRecords);

    std::string out;
    for (const Record& record : records) {
        if (!out.empty()) out += '\n';
        try {
            // No link is followed and a FIFO posing as a record never blocks the report.
            const std::string text =
                storage::readAll(fs, directory / record.name, kMaximumRecordBytes);
            out += summary(text, record.time);
        } catch (...) {
            out += "读取失败：" + DiagnosticErrorCode::make(std::current_exception());
        }
    }
    return out;
}

}  // namespace velto::core
