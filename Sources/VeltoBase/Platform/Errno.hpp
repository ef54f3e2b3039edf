#pragma once

// errno and the platform file-error codes that the rest of the system reasons with.
//
// User-facing texts are chosen by file-error code (no such file, no permission, out
// of space, ...). On Linux the codes are derived from errno here, in one place, so
// every layer agrees on which failure is which. Always compare errno values with the
// symbolic constants: the numbers differ between platforms.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Error.hpp"

namespace velto::base {

// The file-error codes, with the values of the platform family they come from.
enum class FileErrorCode : int {
    noSuchFile = 4,
    lockingFailed = 255,
    readUnknown = 256,
    readNoPermission = 257,
    readInvalidFileName = 258,
    readCorruptFile = 259,
    readNoSuchFile = 260,
    readInapplicableStringEncoding = 261,
    readTooLarge = 263,
    writeUnknown = 512,
    writeNoPermission = 513,
    writeInvalidFileName = 514,
    writeFileExists = 516,
    writeOutOfSpace = 640,
    writeVolumeReadOnly = 642,
    userCancelled = 3072,
};

// Whether the failing call was reading (opening or reading an existing item) or
// changing the file system (writing, creating, renaming, removing).
enum class FileOperation { read, write };

// The file-error code for an errno from a call of the given kind.
FileErrorCode fileErrorCode(int posixError, FileOperation operation);

// "ENOENT", "EACCES", ...; "E<number>" for a value without a name.
std::string errnoName(int posixError);

// The errno convention: a system call's wrapper answers a value >= 0 or the negated errno;
// the positive errno lives only inside an error value. Every error type that can carry the
// errno of a failed call implements this interface (FileError below, the storage layer's
// StorageError), so that one function, `posixErrorOf`, reads it whatever layer threw.
class CarriesErrno {
public:
    virtual ~CarriesErrno() = default;
    // The errno (positive), or 0 when this value carries none.
    virtual int posixError() const = 0;
};

// The errno that a failure carries: that of a CarriesErrno error (when not 0) or of a
// std::system_error; nothing for any other failure.
std::optional<int> posixErrorOf(const std::exception& error);
std::optional<int> posixErrorOf(const std::exception_ptr& error);

// A failed file-system call outside the storage layer: the file-error code, the errno it
// came from and the path concerned. The one base-level error that carries an errno; a
// subsystem whose error case wraps an underlying error (an `io(url, underlying)`) wraps
// this one, made with `fromErrno`.
class FileError : public Error, public CarriesErrno {
public:
    FileError(FileErrorCode code, int posixError, std::string path);
    // From an errno of a failed call.
    static FileError fromErrno(int posixError, FileOperation operation, std::string path);

    FileErrorCode code() const { return code_; }
    int posixError() const override { return posixError_; }
    const std::string& path() const { return path_; }

private:
    FileErrorCode code_;
    int posixError_;
    std::string path_;
};

}  // namespace velto::base
