/*
 * Writes one string as a quoted JSON literal, copying stretches that need no escape in one append
 * and breaking them only where an escape goes in.
 */
#include "base/json/writer.hpp"

namespace vantiro::base::json {

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Start of the bytes not yet copied to out; what lies before it has been written, raw or
    // escaped.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default:
                if (c >= 0x20) continue;
        }
        out.append(s.data() + run, i - run);
        run = i + 1;
        if (esc != nullptr) {
            out += esc;
        } else {
            char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, 6);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

}  // namespace vantiro::base::json
