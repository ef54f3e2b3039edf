#pragma once

// The library editor's error, with its own user-facing description.

#include <exception>
#include <filesystem>
#include <string>

#include "VeltoBase/Error.hpp"
#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

class EditorError : public base::Error {
public:
    // Cases in their declaration order.
    enum class Kind { notFound, nameConflict, invalidName, crossFormat, io, rollback };

    static EditorError notFound(BubbleID id);
    static EditorError nameConflict(std::filesystem::path url);
    static EditorError invalidName(std::string text);
    static EditorError crossFormat(std::string text);
    static EditorError io(std::filesystem::path url, std::exception_ptr underlying);
    static EditorError rollback();

    Kind kind() const { return kind_; }
    // The Bubble of notFound.
    const BubbleID& id() const { return id_; }
    // The location of nameConflict and io; empty otherwise.
    const std::filesystem::path& url() const { return url_; }
    // The text of invalidName and crossFormat; empty otherwise.
    const std::string& text() const { return text_; }
    // The cause of io; null otherwise.
    const std::exception_ptr& underlying() const { return underlying_; }

    // crossFormat: the reason without any path; io: the journal's text for a journal error,
    // otherwise the file error's message. Empty for the other cases.
    std::string userMessage() const override;

    static const char* kindName(Kind kind);

private:
    EditorError(Kind kind, BubbleID id, std::filesystem::path url, std::string text,
                std::exception_ptr underlying);

    Kind kind_;
    BubbleID id_;
    std::filesystem::path url_;
    std::string text_;
    std::exception_ptr underlying_;
};

}  // namespace velto::core
