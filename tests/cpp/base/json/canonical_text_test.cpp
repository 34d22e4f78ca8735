#include <gtest/gtest.h>

#include "base/json/canonical_text.hpp"

namespace vantiro::base::json {
namespace {

std::string canon(std::string_view text) {
    Reader r(text);
    auto v = read_json_value(r);
    EXPECT_TRUE(v) << text;
    return *canonical_json_text(*v);
}

TEST(CanonicalJson, SortsKeysBytewiseAndEscapesNonAscii) {
    EXPECT_EQ(canon(R"({"b":1,"a":[true,null],"é":"ü"})"), R"({"a":[true,null],"b":1,"\u00e9":"\u00fc"})");
    EXPECT_EQ(canon("[\"\xf0\x9f\x98\x80\"]"), R"(["\ud83d\ude00"])");
    EXPECT_EQ(canon(R"(["a\nb","\u0001","/\u007f"])"), "[\"a\\nb\",\"\\u0001\",\"/\x7f\"]");
    // B is 0x42, _ is 0x5f and a is 0x61, hence this order.
    EXPECT_EQ(canon(R"({"B":1,"a":2,"_":3})"), R"({"B":1,"_":3,"a":2})");
    EXPECT_EQ(canon(R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":{}})"), R"({"a":{},"z":{"x":[{"c":2,"d":1}],"y":1}})");
    EXPECT_EQ(canon("[]"), "[]");
    // 100.0 keeps its fraction and so stays a float, while 1e-5 gains a two-digit exponent.
    EXPECT_EQ(canon("[-5, 18446744073709551615, 1.5, 1e16, 1e-5, 0.0001, 100.0, -0.0, 123456789.125]"),
              "[-5,18446744073709551615,1.5,1e+16,1e-05,0.0001,100.0,-0.0,123456789.125]");
}

TEST(CanonicalJson, EscapeNonAsciiKeepsExistingEscapes) {
    EXPECT_EQ(escape_non_ascii_json(R"("\u00e9 é \" \\ x")"), R"("\u00e9 \u00e9 \" \\ x")");
    EXPECT_EQ(escape_non_ascii_json("\xf0\x9f\x98\x80"), "\\ud83d\\ude00");
}

TEST(CanonicalJson, RefusesValuesNestedTooDeeply) {
    JsonValue v = JsonValue::array({});
    for (int i = 0; i < k_canonical_max_depth + 5; ++i) v = JsonValue::array({std::move(v)});
    EXPECT_FALSE(canonical_json_text(v));
    JsonValue ok = JsonValue::array({});
    // 100 objects around one array make 101 levels, which must still pass.
    for (int i = 0; i < 100; ++i) ok = JsonValue::object({{"k", std::move(ok)}});
    EXPECT_TRUE(canonical_json_text(ok));
}

}  // namespace
}  // namespace vantiro::base::json
