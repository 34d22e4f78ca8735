// The orders of the lists handed back to callers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarnwell/stats/orderings.hpp"

using namespace vantiro::tarnwell;

namespace {

// Small local structs are sorted in place by the library's ordering functions, which reach the
// fields through accessor lambdas, and the resulting order is compared. Ties, NaN scores and equal
// keys are included because a plain comparison would leave those orders open or undefined.
struct Hit {
    std::string text;
    double score;
};

std::string order_of(const std::vector<Hit>& hits) {
    std::string out;
    for (const auto& h : hits) out += h.text;
    return out;
}

TEST(ResultOrderings, SimilarityHitsByScoreThenFirstText) {
    const double nan = std::nan("");
    const struct {
        std::vector<Hit> hits;
        const char* order;
    } cases[] = {
        {{{"c", 0.9}, {"a", 0.7}, {"b", 0.9}}, "bca"},
        {{{"y", nan}, {"x", nan}}, "xy"},
        // NaN hits after every scored one, whatever the input order.
        {{{"z", 0.9}, {"m", nan}, {"a", 0.1}}, "zam"},
        {{{"m", nan}, {"a", 0.1}, {"z", 0.9}}, "zam"},
        {{{"ab", 0.5}, {"a", 0.5}}, "aab"},  // a prefix sorts first
    };
    // Taken by value because the table is const and the sort works in place.
    for (auto c : cases) {
        sort_similarity_hits(c.hits, [](const Hit& h) { return h.score; }, [](const Hit& h) { return h.text; });
        EXPECT_EQ(order_of(c.hits), c.order);
    }
}

TEST(ResultOrderings, ActivationEntriesAndCoverageRows) {
    enum class Tier { Observed, Availability, SelfReported };
    struct Entry {
        std::string id;
        Tier tier;
    };
    // The two "x" entries start in the wrong tier order, so a sort by id alone, even a stable one,
    // would fail. The id decides first, which puts "w" in front, then the tier in its declared
    // order: Observed before SelfReported.
    std::vector<Entry> entries{{"x", Tier::SelfReported}, {"x", Tier::Observed}, {"w", Tier::Availability}};
    sort_activation_entries(entries, [](const Entry& e) { return e.id; }, [](const Entry& e) { return e.tier; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, "w");
    EXPECT_EQ(entries[1].tier, Tier::Observed);
    EXPECT_EQ(entries[2].tier, Tier::SelfReported);

    struct Row {
        std::string key;
        int collected;
    };
    std::vector<Row> rows{{"b", 0}, {"a", 1}, {"b", 2}, {"B", 3}};
    sort_coverage_rows(rows, [](const Row& r) { return r.key; });
    std::vector<int> order;
    for (const auto& r : rows) order.push_back(r.collected);
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2}));  // bytes: "B" < "a" < "b"; equal keys keep their order
}

}  // namespace
