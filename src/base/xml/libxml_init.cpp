/*
 * Runs libxml2's parser set-up once per process, even when several threads call together.
 */
#include "base/xml/libxml_init.hpp"

#include <mutex>

#include <libxml/parser.h>

namespace vantiro::base::xml {

void ensure_libxml2_initialized() {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
}

}  // namespace vantiro::base::xml
