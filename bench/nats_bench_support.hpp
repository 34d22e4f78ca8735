#pragma once
// What the NATS benchmarks share: the server's URL and a plaintext bus on it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/async/block_on.hpp"
#include "base/async/runtime.hpp"
#include "events_nats/nats_event_bus.hpp"

namespace vantiro::bench {

// VANTIRO_TEST_NATS_URL, else build/services/nats.url (scripts/services.sh
// start); empty when neither is there.
inline std::string nats_url() {
    if (const char* env = std::getenv("VANTIRO_TEST_NATS_URL"); env && *env) return env;
    std::string path = VANTIRO_SOURCE_DIR;
    path += "/build/services/nats.url";
    std::ifstream in(path);
    std::string url;
    std::getline(in, url);
    return url;
}

// A bus without TLS on `url`, or nullptr after printing why not.
inline std::shared_ptr<events_nats::NatsEventBus> plain_bus(async::Runtime& runtime, const std::string& url,
                                                            const char* bench) {
    auto bus = async::block_on(runtime, events_nats::NatsEventBus::connect({.url = url, .require_tls = false}));
    if (!bus) {
        std::printf("%s: %s\n", bench, bus.error().to_string().c_str());
        return nullptr;
    }
    return *bus;
}

}  // namespace vantiro::bench
