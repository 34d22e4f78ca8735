#pragma once
// The built-in patterns of the redaction passes, compiled once per process.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <re2/re2.h>

namespace vantiro::redact::detail {

// A pattern of the build that does not compile is a defect of the build: the
// process stops with `failure`.
inline std::unique_ptr<RE2> compile_static_pattern(const char* pattern, const char* failure) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(pattern, options);
    if (!re->ok()) {
        std::fprintf(stderr, "%s\n", failure);
        std::abort();
    }
    return re;
}

}  // namespace vantiro::redact::detail
