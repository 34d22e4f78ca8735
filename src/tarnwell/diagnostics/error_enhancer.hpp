#pragma once
// Turning a framework error into texts for the person who has to fix it: the
// error's own message, a line saying where it happened and, when the
// situation is recognised, a suggested fix; and the short diagnosis (root
// cause, details, fix) built on top of it. Driver texts and connection URLs
// appear only redacted. Pure; never fail.
#include <optional>
#include <string>

#include "tarnwell/diagnostics/error_context.hpp"
#include "tarnwell/error.hpp"

namespace vantiro::tarnwell {

struct EnhancedError {
    std::string original_message;
    std::string context;
    std::optional<std::string> suggestion;
};

EnhancedError enhance_error(const TarnWellError& error, const ErrorContext& context);

struct ErrorDiagnosis {
    std::string root_cause;
    std::string details;
    std::string suggested_fix;
};

// The diagnosis of an error met on the engine connected to `connection_url`.
ErrorDiagnosis diagnose_error(const TarnWellError& error, const std::optional<std::string>& connection_url);

// The explanation of the error's kind, filled with its fields.
std::string error_root_cause(const TarnWellError& error);

}  // namespace vantiro::tarnwell
