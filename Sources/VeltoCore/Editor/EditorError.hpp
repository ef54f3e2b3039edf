#pragma once

// The library editor's error, with its own user-facing description. Still to come: the
// text of a stopped change for `io`.

#include <exception>
#include <filesystem>
#include <string>

#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoCore/Model/Bubble.hpp"

namespace velto::core {

class EditorError : public FileErrorMessage::SelfDescribingError {
public:
    // Cases in their declaration order.
    enum class Kind { notFound, nameConflict, invalidName, crossFormat, io, rollback };

    static EditorError notFound(BubbleID id);
    static EditorError nameConflict(std::filesystem::path url);
    static EditorError invalidName(std::string text);
    static EditorError crossFormat(std::string text);
    static EditorError io(std::filesystem::path url, std::exception_ptr underlying);
    static EditorError rollback();
    // An operation failed and so did the clean-up after it: both failures are kept.
    static EditorError rollback(std::exception_ptr operation, std::exception_ptr recovery);

    Kind kind() const { return kind_; }
    // The Bubble of notFound.
    const BubbleID& id() const { return id_; }
    // The location of nameConflict and io; empty otherwise.
    const std::filesystem::path& url() const { return url_; }
    // The text of invalidName and crossFormat; empty otherwise.
    const std::string& text() const { return text_; }
    // The cause of io, the operation's failure of rollback; null otherwise.
    const std::exception_ptr& underlying() const { return underlying_; }
    // The two failures of rollback: the operation's and its clean-up's (null when not given).
    const std::exception_ptr& operation() const { return underlying_; }
    const std::exception_ptr& recovery() const { return recovery_; }

    // The text of each case; crossFormat gives its reason without any path, io describes
    // its underlying error (a changed library, the journal's own text, else the file-error
    // text) and never shows its location.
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
    std::exception_ptr recovery_;
};

}  // namespace velto::core
