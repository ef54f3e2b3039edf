#include "VeltoCore/Files/FileErrorMessage.hpp"

namespace velto::core::FileErrorMessage {
namespace {

constexpr std::string_view kFullWidthColon = "：";

bool namesPath(std::string_view text) {
    return text.find('/') != std::string_view::npos || text.find("file:") != std::string_view::npos;
}

}  // namespace

std::string reason(std::string_view text) {
    if (!namesPath(text)) return std::string(text);
    const std::size_t colon = text.find(kFullWidthColon);
    const std::string_view kept = colon == std::string_view::npos ? text : text.substr(0, colon);
    if (namesPath(kept)) return std::string(kBoundaryText);
    return std::string(kept);
}

std::string describe(const std::exception& error) {
    if (const auto* own = dynamic_cast<const SelfDescribingError*>(&error)) {
        std::string text = own->userMessage();
        return text.empty() ? std::string(kGeneralText) : text;
    }
    return ErrorDescription::failureText(error);
}

std::string describe(const std::exception_ptr& error) {
    if (!error) return std::string(kGeneralText);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return describe(caught);
    } catch (...) {
        return std::string(kGeneralText);
    }
}

}  // namespace velto::core::FileErrorMessage
