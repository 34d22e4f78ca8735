#include "core/value_memory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"

namespace vantiro::core {
namespace {

// Every payload kind lands in the payload allocator, and the process's own
// malloc and operator new stay what they were: the allocator must never
// replace them inside a Python process.
TEST(ValueMemory, PayloadsComeFromTheirAllocatorAndMallocStaysTheProcesss) {
    EXPECT_EQ(value_memory_is_mimalloc(), !detail::kSanitizedPayloads);
    if (!value_memory_is_mimalloc()) GTEST_SKIP() << "payloads come from ::operator new in sanitizer builds";

    const SharedText text("a text longer than any small-string buffer");
    const Value array(ValueArray{Value(1), Value(2)});
    const Value object(ValueMap{{"k", Value(1)}});
    EXPECT_TRUE(value_memory_owns(text.data()));
    EXPECT_TRUE(value_memory_owns(&array.as_array()));
    EXPECT_TRUE(value_memory_owns(array.as_array().data()));
    EXPECT_TRUE(value_memory_owns(&*object.as_object().begin()));

    std::unique_ptr<void, decltype(&std::free)> raw(std::malloc(64), &std::free);
    const auto boxed = std::make_unique<std::string>(100, 'x');
    EXPECT_FALSE(value_memory_owns(raw.get()));
    EXPECT_FALSE(value_memory_owns(boxed->data()));
}

// Values read on one thread are dropped on others while the reader goes on
// allocating: frees from other threads must come back to the reading
// thread's size classes without corrupting them.
TEST(ValueMemory, ValuesReadOnOneThreadAreFreedOnOthers) {
    constexpr int kDocuments = 2000;
    constexpr int kDroppers = 4;
    std::vector<std::vector<Value>> handed(kDroppers);
    for (int i = 0; i < kDocuments; ++i) {
        const std::string text = R"({"id": "message-)" + std::to_string(i) +
                                 R"(", "tags": ["a", "b", "a longer tag than sixteen bytes"], "n": )" +
                                 std::to_string(i) + "}";
        auto v = base::json::from_json<Value>(text);
        ASSERT_TRUE(v.has_value());
        handed[static_cast<std::size_t>(i % kDroppers)].push_back(std::move(*v));
    }
    std::vector<std::thread> droppers;
    for (auto& values : handed) {
        droppers.emplace_back([&values] {
            for (Value& v : values) {
                ASSERT_EQ(v.as_object().find("tags")->as_array().size(), 3u);
                v = Value();
            }
        });
    }
    // The reading thread keeps reading while the others free its blocks.
    for (int i = 0; i < kDocuments; ++i) {
        auto v = base::json::from_json<Value>(R"({"again": ["x", "y", {"z": "a text of some length"}]})");
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->as_object().find("again")->as_array()[2].as_object().find("z")->as_string(),
                  "a text of some length");
    }
    for (auto& t : droppers) t.join();
}

}  // namespace
}  // namespace vantiro::core
