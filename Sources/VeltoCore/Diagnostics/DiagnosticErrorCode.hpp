#pragma once

// The error code of a failure: only a domain and a number, or a type and a case, never a
// message, a path or user data.
//
// Two forms:
// - system form "Domain#n": the failures of the platform. An errno travels in the POSIX
//   domain ("NSPOSIXErrorDomain#13"); a missing file is the file domain's no-such-file code,
//   "NSCocoaErrorDomain#260" when reading and "#4" otherwise, which is what
//   `DiagnosticFiles::missing` and the other readers of codes recognise. A file error with
//   its file-error code keeps that code in the file domain. Domains outside the five known
//   ones are written "other".
// - type form "Module.Type.case": the application's own errors. The type is the dynamic
//   type's qualified name ("VeltoStorage.StorageError", namespaces velto::<x> written as the
//   module "Velto<X>"), or "Unknown" when it has template arguments or an anonymous scope;
//   the case is the error's `caseName()`, else the part of its description before the first
//   "(" when that is an identifier, else "?". Errors of other libraries keep "?": their
//   descriptions are free text.

#include <exception>
#include <string>
#include <string_view>

namespace velto::core {

class DiagnosticErrorCode {
public:
    DiagnosticErrorCode() = delete;

    static constexpr std::string_view kCocoaDomain = "NSCocoaErrorDomain";
    static constexpr std::string_view kPosixDomain = "NSPOSIXErrorDomain";
    static constexpr std::string_view kUrlDomain = "NSURLErrorDomain";
    static constexpr std::string_view kOSStatusDomain = "NSOSStatusErrorDomain";
    static constexpr std::string_view kMachDomain = "NSMachErrorDomain";

    // The code of any failure; never fails.
    static std::string make(const std::exception& error);
    // The same for a caught exception of any type ("Unknown.?" for one that is not a
    // std::exception, and for none).
    static std::string make(const std::exception_ptr& error);
    // The system form for a domain and a number.
    static std::string system(std::string_view domain, long long code);

    // Whether `text` has one of the two forms.
    static bool isValid(std::string_view text);

    // The qualified name of the dynamic type of `error` in the type form's spelling, or
    // "Unknown".
    static std::string typeName(const std::exception& error);
};

}  // namespace velto::core
