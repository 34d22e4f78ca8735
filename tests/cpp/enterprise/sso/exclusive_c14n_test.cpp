// The canonicaliser against lxml's exclusive canonicalisation of every
// element of a corpus of namespace layouts, and the cases where our rules
// are the recommendation's and lxml's (libxml2's) are not.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "base/text/encoding.hpp"
#include "enterprise/sso/exclusive_c14n.hpp"

namespace vantiro::enterprise::sso {
namespace {

XmlElement parse(std::string_view text) {
    auto r = parse_saml_document(text);
    if (auto* e = std::get_if<XmlParseError>(&r)) ADD_FAILURE() << e->message;
    return std::holds_alternative<XmlElement>(r) ? std::get<XmlElement>(std::move(r)) : XmlElement{};
}

std::string c14n(const XmlElement& e, const std::vector<InclusivePrefix>& inclusive = {}) {
    std::string out;
    canonicalize_exclusive(e, {}, inclusive, out);
    return out;
}

void each_element(const XmlElement& e, std::vector<const XmlElement*>& out) {
    out.push_back(&e);
    for (const auto& c : e.children) {
        if (const auto* ce = c.element()) each_element(*ce, out);
    }
}

std::string read_file(const std::filesystem::path& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

TEST(ExclusiveC14n, AgreesWithLxmlOnEveryElementOfTheCorpus) {
    const std::filesystem::path dir = std::filesystem::path(VANTIRO_TEST_FIXTURES) / "saml" / "c14n";
    const std::string peer = std::string(VANTIRO_TEST_FIXTURES) + "/../peers/python/c14n_peer.py";
    std::vector<std::filesystem::path> files;
    for (const auto& f : std::filesystem::directory_iterator(dir)) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    std::string cmd = "/usr/bin/python3 '" + peer + "'";
    for (const auto& f : files) cmd += " '" + f.string() + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::map<std::pair<std::string, int>, std::string> expected;
    char line[1 << 16];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string_view l(line);
        if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
        const auto t1 = l.find('\t');
        const auto t2 = l.find('\t', t1 + 1);
        auto bytes = base::base64_decode(l.substr(t2 + 1));
        ASSERT_TRUE(bytes) << l;
        expected[{std::string(l.substr(0, t1)), std::stoi(std::string(l.substr(t1 + 1, t2 - t1 - 1)))}] =
            std::string(bytes->begin(), bytes->end());
    }
    ASSERT_EQ(pclose(pipe), 0) << "lxml peer failed";
    std::size_t compared = 0;
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        const std::string text = read_file(f);
        std::vector<InclusivePrefix> inclusive;
        if (auto at = text.find("<!-- inclusive: "); at != std::string::npos) {
            auto end = text.find(" -->", at);
            std::string list = text.substr(at + 16, end - at - 16);
            for (std::size_t i = 0; i < list.size();) {
                auto j = list.find(' ', i);
                if (j == std::string::npos) j = list.size();
                if (j > i) inclusive.emplace_back(list.substr(i, j - i));
                i = j + 1;
            }
        }
        const XmlElement root = parse(text);
        std::vector<const XmlElement*> all;
        each_element(root, all);
        for (std::size_t i = 0; i < all.size(); ++i) {
            auto it = expected.find({f.string(), static_cast<int>(i)});
            ASSERT_NE(it, expected.end()) << "element " << i;
            EXPECT_EQ(c14n(*all[i], inclusive), it->second) << "element " << i;
            ++compared;
        }
    }
    EXPECT_EQ(compared, expected.size());
}

const XmlElement& first_child(const XmlElement& e) { return *e.children.front().element(); }

TEST(ExclusiveC14n, RulesWhereTheRecommendationAndLibxml2Differ) {
    // "#default" makes the in-scope default namespace visible on a prefixed
    // apex, and an emptied default below it is then written out.
    const XmlElement r = parse(R"(<r xmlns="urn:dflt"><p:apex xmlns:p="urn:p"><child xmlns=""/></p:apex></r>)");
    EXPECT_EQ(c14n(first_child(r), {std::nullopt}),
              R"(<p:apex xmlns="urn:dflt" xmlns:p="urn:p"><child xmlns=""></child></p:apex>)");
    EXPECT_EQ(c14n(first_child(r)), R"(<p:apex xmlns:p="urn:p"><child></child></p:apex>)");
    // A namespace URI is escaped like any attribute value.
    EXPECT_EQ(c14n(parse(R"(<u:t xmlns:u="urn:a&amp;b"/>)")), R"(<u:t xmlns:u="urn:a&amp;b"></u:t>)");
    // An apex that declares the empty default namespace writes nothing.
    EXPECT_EQ(c14n(parse(R"(<a xmlns=""><b/></a>)")), "<a><b></b></a>");
}

TEST(ExclusiveC14n, LineEndsAreNormalisedByTheReaderAndCharacterReferencesKept) {
    // A literal CR LF is one line feed after reading (as the signer saw it);
    // a carriage return written as a reference stays and is escaped.
    EXPECT_EQ(c14n(parse("<a>x\r\ny&#13;</a>")), "<a>x\ny&#xD;</a>");
}

}  // namespace
}  // namespace vantiro::enterprise::sso
