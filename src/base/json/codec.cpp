/*
 * Appends a double through append_json_float once the finite check has dealt with NaN and
 * infinities.
 */
#include "base/json/codec.hpp"

#include <cmath>

#include "base/text/number_text.hpp"

namespace vantiro::base::json {

void Codec<double>::write(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    append_json_float(out, v);
}

}  // namespace vantiro::base::json
