#pragma once
// libxml2 keeps global state that must be set up once, before any two
// threads parse at the same time. Every reader that uses libxml2 calls this
// first; later calls cost one atomic load.
namespace vantiro::base::xml {

void ensure_libxml2_initialized();

}  // namespace vantiro::base::xml
