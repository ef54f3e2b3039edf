#include "VeltoStorage/StorageError.hpp"

#include <fmt/format.h>

#include "VeltoBase/Platform/Errno.hpp"

namespace velto::storage {

namespace {

std::string describe(StorageError::Kind kind, const std::string& text, int32_t number,
                     const std::string& message) {
    using Kind = StorageError::Kind;
    const char* name = StorageError::kindName(kind);
    switch (kind) {
        case Kind::crossVolume:
            return name;
        case Kind::unconfirmed:
        case Kind::io:
            return fmt::format("{}({}, {})", name, text, base::errnoName(number));
        case Kind::databaseDamaged:
            return fmt::format("{}({}, {})", name, text, message);
        case Kind::databaseNewer:
            return fmt::format("{}({}, {})", name, text, number);
        default:
            return fmt::format("{}({})", name, text);
    }
}

}  // namespace

StorageError::StorageError(Kind kind, std::string text, int32_t number, std::string message)
    : base::Error(describe(kind, text, number, message)),
      kind_(kind),
      text_(std::move(text)),
      number_(number),
      message_(std::move(message)) {}

const char* StorageError::kindName(Kind kind) {
    switch (kind) {
        case Kind::invalidRelativePath:
            return "invalidRelativePath";
        case Kind::symbolicLink:
            return "symbolicLink";
        case Kind::invalidTrashReceipt:
            return "invalidTrashReceipt";
        case Kind::stagingOccupied:
            return "stagingOccupied";
        case Kind::notWritable:
            return "notWritable";
        case Kind::lockBusy:
            return "lockBusy";
        case Kind::contentMismatch:
            return "contentMismatch";
        case Kind::unconfirmed:
            return "unconfirmed";
        case Kind::io:
            return "io";
        case Kind::databaseDamaged:
            return "databaseDamaged";
        case Kind::databaseNewer:
            return "databaseNewer";
        case Kind::databaseBusy:
            return "databaseBusy";
        case Kind::crossVolume:
            return "crossVolume";
    }
    return "unknown";
}

StorageError StorageError::invalidRelativePath(std::string text) {
    return {Kind::invalidRelativePath, std::move(text), 0, {}};
}
StorageError StorageError::symbolicLink(std::string location) {
    return {Kind::symbolicLink, std::move(location), 0, {}};
}
StorageError StorageError::invalidTrashReceipt(std::string location) {
    return {Kind::invalidTrashReceipt, std::move(location), 0, {}};
}
StorageError StorageError::stagingOccupied(std::string location) {
    return {Kind::stagingOccupied, std::move(location), 0, {}};
}
StorageError StorageError::notWritable(std::string location) {
    return {Kind::notWritable, std::move(location), 0, {}};
}
StorageError StorageError::lockBusy(std::string location) {
    return {Kind::lockBusy, std::move(location), 0, {}};
}
StorageError StorageError::contentMismatch(std::string location) {
    return {Kind::contentMismatch, std::move(location), 0, {}};
}
StorageError StorageError::unconfirmed(std::string location, int32_t error) {
    return {Kind::unconfirmed, std::move(location), error, {}};
}
StorageError StorageError::io(std::string location, int32_t error) {
    return {Kind::io, std::move(location), error, {}};
}
StorageError StorageError::databaseDamaged(std::string location, std::string message) {
    return {Kind::databaseDamaged, std::move(location), 0, std::move(message)};
}
StorageError StorageError::databaseNewer(std::string location, int32_t version) {
    return {Kind::databaseNewer, std::move(location), version, {}};
}
StorageError StorageError::databaseBusy(std::string location) {
    return {Kind::databaseBusy, std::move(location), 0, {}};
}
StorageError StorageError::crossVolume() {
    return {Kind::crossVolume, {}, 0, {}};
}

}  // namespace velto::storage
