#pragma once

// Transport-private. The D-Bus error names the transport answers with, each one of the standard
// names of D-Bus, so that any client library reads them as what they are.
namespace zelvo::transport::busError {

inline constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* failed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* invalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* limitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
inline constexpr const char* unknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
// What sd-bus reports for EEXIST, the answer to a request for a name that is taken.
inline constexpr const char* fileExists = "org.freedesktop.DBus.Error.FileExists";

} // namespace zelvo::transport::busError
