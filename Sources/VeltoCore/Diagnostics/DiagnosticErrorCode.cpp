#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"

#include <cxxabi.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Platform/Errno.hpp"

namespace velto::core {

namespace {

constexpr std::array<std::string_view, 5> kSystemDomains{
    DiagnosticErrorCode::kCocoaDomain, DiagnosticErrorCode::kPosixDomain,
    DiagnosticErrorCode::kUrlDomain, DiagnosticErrorCode::kOSStatusDomain,
    DiagnosticErrorCode::kMachDomain};

bool isIdentifierStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isIdentifierChar(char c) {
    return isIdentifierStart(c) || (c >= '0' && c <= '9');
}

// `[A-Za-z_][A-Za-z0-9_]*`
bool isIdentifier(std::string_view text) {
    if (text.empty() || !isIdentifierStart(text.front())) return false;
    for (char c : text) {
        if (!isIdentifierChar(c)) return false;
    }
    return true;
}

// Identifiers joined by "."; at least `minimum` of them.
bool isDottedName(std::string_view text, std::size_t minimum) {
    std::size_t count = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        if (!isIdentifier(text.substr(0, dot))) return false;
        ++count;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return count >= minimum;
}

bool isKnownDomain(std::string_view domain) {
    for (std::string_view known : kSystemDomains) {
        if (known == domain) return true;
    }
    return false;
}

// "velto::storage::StorageError" -> "VeltoStorage.StorageError".
std::string qualifiedName(std::string_view demangled) {
    std::string out;
    constexpr std::string_view prefix = "velto::";
    if (demangled.starts_with(prefix)) {
        std::string_view rest = demangled.substr(prefix.size());
        const std::size_t end = rest.find("::");
        if (end != std::string_view::npos && end > 0) {
            std::string module(rest.substr(0, end));
            if (module[0] >= 'a' && module[0] <= 'z') module[0] = static_cast<char>(module[0] - 32);
            out = "Velto" + module;
            demangled = rest.substr(end);  // starts with "::"
        }
    }
    for (std::size_t i = 0; i < demangled.size(); ++i) {
        if (demangled.compare(i, 2, "::") == 0) {
            out += '.';
            ++i;
        } else {
            out += demangled[i];
        }
    }
    if (!out.empty() && out.front() == '.') out.erase(0, 1);
    return out;
}

std::string casePart(const std::exception& error) {
    const auto* own = dynamic_cast<const base::Error*>(&error);
    if (own == nullptr) return "?";
    if (std::string_view name = own->caseName(); !name.empty()) {
        return isIdentifier(name) ? std::string(name) : "?";
    }
    std::string_view description = own->what();
    description = description.substr(0, description.find('('));
    return isIdentifier(description) ? std::string(description) : "?";
}

// The system form of the failures of the platform, or "" for the application's own.
std::string systemCode(const std::exception& error) {
    if (const auto* file = dynamic_cast<const base::FileError*>(&error)) {
        return DiagnosticErrorCode::system(DiagnosticErrorCode::kCocoaDomain,
                                           static_cast<int>(file->code()));
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_category& category = system->code().category();
        if (category == std::generic_category() || category == std::system_category()) {
            return DiagnosticErrorCode::system(DiagnosticErrorCode::kPosixDomain,
                                               system->code().value());
        }
        return DiagnosticErrorCode::system(category.name(), system->code().value());
    }
    if (dynamic_cast<const base::CarriesErrno*>(&error) != nullptr) {
        if (const auto number = base::posixErrorOf(error)) {
            if (*number == ENOENT) {
                return DiagnosticErrorCode::system(
                    DiagnosticErrorCode::kCocoaDomain,
                    static_cast<int>(base::FileErrorCode::noSuchFile));
            }
            return DiagnosticErrorCode::system(DiagnosticErrorCode::kPosixDomain, *number);
        }
    }
    return {};
}

}  // namespace

std::string DiagnosticErrorCode::system(std::string_view domain, long long code) {
    return fmt::format("{}#{}", isKnownDomain(domain) ? domain : std::string_view("other"), code);
}

std::string DiagnosticErrorCode::typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    if (status != 0 || demangled == nullptr) return "Unknown";
    std::string_view type = demangled.get();
    // What std::throw_with_nested throws is the thrown type wrapped in a template of the
    // library's own: the type that was thrown is the one that names the failure.
    constexpr std::string_view nestedWrapper = "std::_Nested_exception<";
    if (type.starts_with(nestedWrapper) && type.ends_with('>')) {
        type = type.substr(nestedWrapper.size(), type.size() - nestedWrapper.size() - 1);
    }
    std::string name = qualifiedName(type);
    return isDottedName(name, 1) ? name : "Unknown";
}

std::string DiagnosticErrorCode::make(const std::exception& error) {
    if (std::string code = systemCode(error); !code.empty()) return code;
    return typeName(error) + "." + casePart(error);
}

std::string DiagnosticErrorCode::make(const std::exception_ptr& error) {
    if (!error) return "Unknown.?";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return make(failure);
    } catch (...) {
        return "Unknown.?";
    }
}

bool DiagnosticErrorCode::isValid(std::string_view text) {
    const std::size_t hash = text.rfind('#');
    if (hash == std::string_view::npos) {
        if (text.ends_with(".?")) return isDottedName(text.substr(0, text.size() - 2), 1);
        return isDottedName(text, 2);
    }
    const std::string_view domain = text.substr(0, hash);
    std::string_view number = text.substr(hash + 1);
    if (!isKnownDomain(domain) && domain != "other") return false;
    if (number.starts_with('-')) number.remove_prefix(1);
    if (number.empty()) return false;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace velto::core
