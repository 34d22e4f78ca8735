/*
 * Runs the PDF reader node on documents that a Python script generates once for the whole suite.
 * The tests check page texts and how they are joined, metadata switching, the page range syntax,
 * and failures from unreadable, forbidden or encrypted files. The files are shared by all tests
 * through a static directory, while the allowed file root is set and cleared around each test.
 * Inputs and configurations are mostly written as JSON text and parsed by inputs_of().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/fs/file_access.hpp"
#include "nodes/file/file_nodes.hpp"
#include "nodes/file/pdf_reader.hpp"
#include "support/node_runner.hpp"
#include "support/pool_node_runner.hpp"

namespace vantiro::nodes {
namespace {

namespace stdfs = std::filesystem;
using core::Value;
using core::ValueMap;
using testing::inputs_of;
using testing::run_on_pool;
using testing::outcome_json;

// The PDFs are written by reportlab (and one encrypted by qpdf) through
// tests/fixtures/make_pdfs.py.
class PdfReader : public ::testing::Test {
protected:
    // Generation starts an external interpreter, so it is done once per suite rather than per
    // test. Tests may add files to the directory but must not alter the generated ones, which
    // others still need.
    static void SetUpTestSuite() {
        dir_ = stdfs::temp_directory_path() / ("vantiro_pdf_" + std::to_string(::getpid()));
        stdfs::create_directories(dir_);
        const std::string cmd = std::string("/usr/bin/python3 ") + VANTIRO_TEST_FIXTURES + "/make_pdfs.py " + dir_.string();
        // A non-zero status means the script failed or could not be started. The command is
        // printed so that it can be repeated by hand.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() { stdfs::remove_all(dir_); }
    void SetUp() override { base::fs::set_extra_file_roots({dir_}); }
    void TearDown() override { base::fs::set_extra_file_roots({}); }

    static std::string file(const char* name) { return (dir_ / name).string(); }
    std::string read(ValueMap in, const char* config = "{}") {
        auto node = testing::make_node(*make_pdf_reader_factory(), inputs_of(config));
        return outcome_json(run_on_pool(*node, std::move(in)));
    }
    // Parses the extra inputs first and then sets file_path, so a file_path inside that JSON would
    // be overwritten.
    static ValueMap at(const std::string& path, const char* more = "{}") {
        ValueMap in = inputs_of(more);
        in.insert_or_assign(std::string_view("file_path"), Value(path));
        return in;
    }
    static stdfs::path dir_;
};
// A static data member that is not inline needs this one definition outside the class. It stays
// empty until SetUpTestSuite assigns it.
stdfs::path PdfReader::dir_;

TEST_F(PdfReader, PagesTextsAndMetadata) {
    auto node = testing::make_node(*make_pdf_reader_factory(), inputs_of(R"({"extract_metadata": true})"));
    core::NodeResult r = run_on_pool(*node, at(file("five_pages.pdf")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->find("page_count")->as_int(), 5);
    const char* words[] = {"one", "two", "three", "four", "five"};
    std::string joined;
    for (int i = 0; i < 5; ++i) {
        const ValueMap& page = r->find("pages")->as_array()[static_cast<std::size_t>(i)].as_object();
        EXPECT_EQ(page.find("page_number")->as_int(), i + 1);
        const std::string text(page.find("text")->as_string());
        EXPECT_NE(text.find(std::string("Page ") + words[i] + " text"), std::string::npos) << text;
        // Rebuilds the joined text from the page texts, with one newline between pages and none at
        // either end. The full text must then equal it exactly, whatever whitespace extraction
        // left within a page.
        if (!joined.empty()) joined += "\n";
        joined += text;
    }
    EXPECT_EQ(r->find("text")->as_string(), joined);
    const ValueMap& meta = r->find("metadata")->as_object();
    EXPECT_EQ(meta.find("Title")->as_string(), "Quarterly Report");
    EXPECT_EQ(meta.find("Author")->as_string(), "Ada Lovelace");
    EXPECT_EQ(meta.find("Subject")->as_string(), "Fixtures");
    EXPECT_EQ(meta.find("Keywords")->as_string(), "pdf, test");
    EXPECT_EQ(meta.find("Creator")->as_string(), "make_pdfs.py");
    // The date depends on when the fixture was generated, so only the "D:" marker that opens a PDF
    // date is checked.
    EXPECT_EQ(meta.find("CreationDate")->as_string().substr(0, 2), "D:");

    // The input switch wins over the configuration only when it is a Bool.
    core::NodeResult plain = run_on_pool(*node, at(file("five_pages.pdf"), R"({"extract_metadata": false})"));
    // Switching metadata off leaves the key in place with a null value, so callers can look it up
    // either way.
    EXPECT_TRUE(plain->find("metadata")->is_null());
    core::NodeResult odd = run_on_pool(*node, at(file("five_pages.pdf"), R"({"extract_metadata": "no"})"));
    // The string "no" is not a Bool, so it is ignored and the configured true still applies.
    EXPECT_TRUE(odd->find("metadata")->is_object());
    EXPECT_TRUE(testing::run_node(*testing::make_node(*make_pdf_reader_factory()), ValueMap{}).error().to_string() ==
                "missing required input: file_path");
}

TEST_F(PdfReader, EmptyPagesAddNoSeparator) {
    core::NodeResult r = run_on_pool(*testing::make_node(*make_pdf_reader_factory()), at(file("blank_middle.pdf")));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->find("page_count")->as_int(), 3);
    // The blank page keeps its place in the list and in the page count, with an empty text.
    EXPECT_EQ(r->find("pages")->as_array()[1].as_object().find("text")->as_string(), "");
    const std::string text(r->find("text")->as_string());
    EXPECT_EQ(text.find("Alpha"), 0u);
    EXPECT_NE(text.find("\nOmega"), std::string::npos);
    // Joining all three texts blindly would put two newlines between Alpha and Omega. Blank pages
    // therefore must not contribute a separator.
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
}

TEST_F(PdfReader, PageRanges) {
    // Returns the selected page numbers run together as digits, "123" for pages 1 to 3, or the
    // error text. This is unambiguous only because the document has fewer than ten pages.
    auto pages_of = [&](const char* range) {
        ValueMap in = at(file("five_pages.pdf"));
        in.insert_or_assign(std::string_view("pages"), Value(range));
        auto node = testing::make_node(*make_pdf_reader_factory());
        core::NodeResult r = run_on_pool(*node, std::move(in));
        if (!r) return r.error().to_string();
        std::string out;
        for (const Value& p : r->find("pages")->as_array()) out += std::to_string(p.as_object().find("page_number")->as_int());
        return out;
    };
    // Results are sorted and free of duplicates: "3, 1-2, 2" gives 1, 2, 3. An empty range selects
    // no pages rather than all of them. A part is split at its first dash, so "-3" has an empty
    // start and "1-2-3" has the end "2-3". One leading plus is accepted, two are not. A number too
    // large to hold counts as invalid. Parts are checked from left to right, so "2, 9, x" reports
    // 9 and never reaches x.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"3, 1-2, 2", "123"},
        {"", ""},
        {" , ", ""},
        {"+2", "2"},
        {"1 - 3", "123"},
        {"5-5", "5"},
        {"0", "invalid input 'pages': expected page number between 1 and 5, got 0"},
        {"6", "invalid input 'pages': expected page number between 1 and 5, got 6"},
        {"2-9", "invalid input 'pages': expected page number <= 5, got 9"},
        {"0-3", "invalid input 'pages': expected 1-based page numbers, got 0-3"},
        {"4-2", "invalid input 'pages': expected start <= end in range, got 4-2"},
        {"a", "invalid input 'pages': expected valid page number, got a"},
        {"1-x", "invalid input 'pages': expected valid page number, got x"},
        {"-3", "invalid input 'pages': expected valid page number, got "},
        {"1-2-3", "invalid input 'pages': expected valid page number, got 2-3"},
        {"1.5", "invalid input 'pages': expected valid page number, got 1.5"},
        {"++1", "invalid input 'pages': expected valid page number, got ++1"},
        {"99999999999999999999", "invalid input 'pages': expected valid page number, got 99999999999999999999"},
        {"2, 9, x", "invalid input 'pages': expected page number between 1 and 5, got 9"},
    };
    for (const auto& [range, expected] : cases) EXPECT_EQ(pages_of(range), expected) << range;
    // A configured range applies when the input has none (or one of another kind).
    auto node = testing::make_node(*make_pdf_reader_factory(), inputs_of(R"({"pages": "4-5"})"));
    // The input 3 is a number, not a string, so the configured "4-5" is used and gives two pages.
    core::NodeResult r = run_on_pool(*node, at(file("five_pages.pdf"), R"({"pages": 3})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("pages")->as_array().size(), 2u);
}

TEST_F(PdfReader, FailuresAndEncryptedDocuments) {
    std::ofstream(dir_ / "x.pdf") << "just text, not a PDF";
    const std::string fake = file("x.pdf");
    // The file can be read but not parsed. The parser's own reason follows the colon and is left
    // open.
    EXPECT_EQ(read(at(fake)).rfind("node execution failed: failed to parse PDF '" + fake + "': ", 0), 0u);
    // The file is read before the range is looked at.
    const std::string missing = file("missing.pdf");
    EXPECT_EQ(read(at(missing, R"({"pages": "x"})")),
              "node execution failed: failed to read PDF file '" + missing + "': No such file or directory");
    EXPECT_EQ(read(at(dir_.string())).rfind("node execution failed: failed to read PDF file", 0), 0u);
    EXPECT_EQ(read(at("/etc/hostname")),
              "invalid input 'file_path': expected a path inside the allowed file roots (VANTIRO_FILE_ROOTS), got /etc/hostname");
    // A configured range passes through the same check against the page count as one given as
    // input, and its error also names 'pages'.
    EXPECT_EQ(read(at(file("five_pages.pdf")), R"({"pages": "7"})") , "invalid input 'pages': expected page number between 1 and 5, got 7");

    // A document encrypted with a user password cannot be opened without it;
    // one with only an owner password (restrictions) reads as usual.
    ASSERT_TRUE(stdfs::exists(dir_ / "encrypted.pdf"));
    EXPECT_EQ(read(at(file("encrypted.pdf"))),
              "node execution failed: failed to parse PDF '" + file("encrypted.pdf") +
                  "': the document is encrypted and needs a password");
    auto node = testing::make_node(*make_pdf_reader_factory(), inputs_of(R"({"extract_metadata": true})"));
    core::NodeResult owner_only = run_on_pool(*node, at(file("owner_only.pdf"), R"({"pages": "2"})"));
    ASSERT_TRUE(owner_only) << owner_only.error().to_string();
    // With a single page selected, the full text is that page alone, with no separator. The title
    // is still found, since metadata belongs to the document and not to the chosen pages.
    EXPECT_EQ(owner_only->find("text")->as_string(), "Page two text");
    EXPECT_EQ(owner_only->find("metadata")->as_object().find("Title")->as_string(), "Quarterly Report");
}

}  // namespace
}  // namespace vantiro::nodes
