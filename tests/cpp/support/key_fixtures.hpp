#pragma once
// Key fixtures made with the openssl CLI (tests/fixtures/keys).
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vantiro::testing {

inline std::string read_key_fixture(const std::string& name) {
    std::ifstream in(std::string(VANTIRO_TEST_FIXTURES) + "/keys/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing key fixture " + name);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace vantiro::testing
