#pragma once
// What the benchmarks of the express API and of its generated nodes share:
// the model of notes they write, and the round of express creates and reads
// that both measure.
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarnwell/express/express.hpp"

namespace vantiro::bench {

// Notes: an integer key, a title and a score, all public.
inline tarnwell::ModelDefinition note_model(std::string table) {
    using namespace vantiro::tarnwell;
    ModelDefinition m("Note", std::move(table));
    FieldDef id("id", FieldKind::Integer);
    id.is_primary_key = true;
    id.is_nullable = false;
    FieldDef title("title", FieldKind::Text);
    title.is_nullable = false;
    m.fields = {id, title, FieldDef("score", FieldKind::Float)};
    for (auto& f : m.fields) f.classification = DataClassification::Public;
    return m;
}

// `ops` creates of a note, each followed by the read of that note by its key,
// all in one coroutine, as an asynchronous caller makes them: the pairs per
// second. `fail` ends the benchmark with what went wrong.
inline boost::asio::awaitable<double> express_create_read_round(tarnwell::TarnWellExpress& express, int ops,
                                                                void (*fail)(const std::string&)) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int i = 0; i < ops; ++i) {
        core::ValueMap record;
        record.insert_or_assign("title", core::Value("a note"));
        record.insert_or_assign("score", core::Value(1.5));
        auto created = co_await express.create("Note", std::move(record));
        if (!created) fail(created.error().to_string());
        auto read = co_await express.read("Note", *created->find("id"));
        if (!read || !*read) fail("express read");
    }
    co_return ops / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace vantiro::bench
