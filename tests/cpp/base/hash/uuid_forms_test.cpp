// UUID text forms: the four accepted spellings and the descriptions of the
// faults.
#include <gtest/gtest.h>

#include "base/hash/hash.hpp"

namespace {

using vantiro::base::Uuid;

// Each spelling must parse to the same id, compared through to_string, which writes lowercase with
// hyphens whatever the input's case or wrapping.
TEST(UuidForms, FourSpellingsInEitherCase) {
    const char* forms[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"};
    for (const char* text : forms) {
        Uuid id;
        ASSERT_TRUE(Uuid::parse_any(text, id)) << text;
        EXPECT_EQ(id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
}

TEST(UuidForms, FaultsAreDescribed) {
    // Positions in the text count from 1 but groups from 0: the `g` ending a 36-character text is
    // at 36, while seven digits before the first hyphen are a fault of group 0. A bad character is
    // reported ahead of a wrong length, since "nope" has both.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"nope", "invalid character: found `n` at 1"},
        {"abc", "invalid length: found 3"},
        {"", "invalid length: found 0"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 36"},
    };
    for (const Case& c : cases) {
        Uuid id;
        std::string error;
        EXPECT_FALSE(Uuid::parse_any(c.text, id, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

}  // namespace
