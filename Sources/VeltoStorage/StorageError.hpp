#pragma once

// The failure type of the storage layer.
//
// Storage failures carry no user-facing text: the layers above map them into their
// own errors (with Chinese descriptions) by case and payload. Locations are absolute
// path texts of file URLs; error numbers are errno values.

#include <cstdint>
#include <string>
#include <variant>

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Platform/Errno.hpp"

namespace velto::storage {

// The storage layer's one error type that carries an errno: its `io` and `unconfirmed`
// cases (base::posixErrorOf reads it like any other carrier's).
class StorageError : public base::Error, public base::CarriesErrno {
public:
    // Cases in their declaration order.
    enum class Kind {
        invalidRelativePath,
        symbolicLink,
        invalidTrashReceipt,
        stagingOccupied,
        notWritable,
        lockBusy,
        contentMismatch,
        unconfirmed,
        io,
        databaseDamaged,
        databaseNewer,
        databaseBusy,
        crossVolume,
    };

    static StorageError invalidRelativePath(std::string text);
    static StorageError symbolicLink(std::string location);
    static StorageError invalidTrashReceipt(std::string location);
    static StorageError stagingOccupied(std::string location);
    static StorageError notWritable(std::string location);
    static StorageError lockBusy(std::string location);
    static StorageError contentMismatch(std::string location);
    static StorageError unconfirmed(std::string location, int32_t error);
    static StorageError io(std::string location, int32_t error);
    static StorageError databaseDamaged(std::string location, std::string message);
    static StorageError databaseNewer(std::string location, int32_t version);
    static StorageError databaseBusy(std::string location);
    static StorageError crossVolume();

    Kind kind() const { return kind_; }
    // The location (or, for invalidRelativePath, the rejected text); empty for crossVolume.
    const std::string& location() const { return text_; }
    // The rejected relative path text of invalidRelativePath.
    const std::string& text() const { return text_; }
    // The errno of unconfirmed and io; 0 otherwise.
    int32_t errorNumber() const {
        return kind_ == Kind::io || kind_ == Kind::unconfirmed ? number_ : 0;
    }
    int posixError() const override { return errorNumber(); }
    std::string_view caseName() const noexcept override { return kindName(kind_); }
    // The stored version of databaseNewer; 0 otherwise.
    int32_t version() const { return kind_ == Kind::databaseNewer ? number_ : 0; }
    // The message of databaseDamaged; empty otherwise.
    const std::string& message() const { return message_; }

    friend bool operator==(const StorageError& a, const StorageError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.number_ == b.number_ &&
               a.message_ == b.message_;
    }

    static const char* kindName(Kind kind);

private:
    StorageError(Kind kind, std::string text, int32_t number, std::string message);

    Kind kind_;
    std::string text_;
    int32_t number_ = 0;
    std::string message_;
};

}  // namespace velto::storage
