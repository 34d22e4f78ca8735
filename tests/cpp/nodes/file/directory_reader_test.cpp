/*
 * Runs the directory reader node against a small real tree under the temp directory and pins its
 * listing, filters, totals, ordering and error texts. The fixture rebuilds the tree for each test
 * and registers only "tree" as an extra file root, so "outside" serves as the forbidden neighbour.
 * Most checks go through names(), which runs a fresh node and flattens its entries, or its error,
 * into one comparable string. Two helpers behind the node, scan_directory and
 * sort_entries_by_name, are also called directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "base/diag/capture.hpp"
#include "base/fs/file_access.hpp"
#include "nodes/file/directory_scan.hpp"
#include "nodes/file/file_nodes.hpp"
#include "support/node_runner.hpp"
#include "support/pool_node_runner.hpp"

namespace vantiro::nodes {
namespace {

namespace stdfs = std::filesystem;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using testing::inputs_of;
using testing::run_on_pool;

class DirectoryReader : public ::testing::Test {
protected:
    // The bodies have distinct lengths, 3, 2, 1 and 4 bytes inside the tree, so the expected total
    // is 10. Changing a file here changes the listings and totals expected below.
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / ("vantiro_dir_reader_" + std::to_string(::getpid()));
        // A run that died before TearDown may have left a directory under the same process id;
        // stale entries would show up in the exact listings.
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_ / "tree" / "sub" / "deeper");
        stdfs::create_directories(dir_ / "outside");
        put("tree/a.txt", "aaa");
        put("tree/b.csv", "bb");
        put("tree/sub/c.csv", "c");
        put("tree/sub/deeper/d.txt", "dddd");
        put("outside/secret.txt", "s");
        base::fs::set_extra_file_roots({dir_ / "tree"});
    }
    void TearDown() override {
        base::fs::set_extra_file_roots({});
        stdfs::remove_all(dir_);
    }
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // node reads them. The parent directory must already exist.
    void put(const std::string& name, const std::string& body) { std::ofstream(dir_ / name, std::ios::binary) << body; }
    std::string tree() const { return (dir_ / "tree").string(); }

    // The names listed, in order, or the error text.
    std::string names(const std::string& config_json, std::string path = {}) {
        auto node = testing::make_node(*make_directory_reader_factory(), inputs_of(config_json));
        core::NodeResult r = run_on_pool(*node, ValueMap{{"path", Value(path.empty() ? tree() : path)}});
        if (!r) return r.error().to_string();
        std::string out;
        for (const Value& e : r->find("entries")->as_array()) {
            if (!out.empty()) out += ",";
            out += std::string(e.as_object().find("name")->as_string());
        }
        return out;
    }
    stdfs::path dir_;
};

TEST_F(DirectoryReader, ListingAndFilters) {
    // Depth 1 equals a non-recursive listing, 2 adds the children of sub, and 0 or -1 lifts the
    // limit. Filters drop files but keep directories. Extensions match without regard to case and
    // are given without the dot, so ".csv" matches nothing. Several globs are alternatives, while
    // extensions and globs must both match: "txt" with "d*" leaves only d.txt. Values of the wrong
    // type, such as 5 in a list or 1.5 as a depth, are ignored.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({})", "a.txt,b.csv,c.csv,d.txt,deeper,sub"},
        {R"({"recursive": false})", "a.txt,b.csv,sub"},
        {R"({"max_depth": 1})", "a.txt,b.csv,sub"},
        {R"({"max_depth": 2})", "a.txt,b.csv,c.csv,deeper,sub"},
        {R"({"max_depth": 0})", "a.txt,b.csv,c.csv,d.txt,deeper,sub"},
        {R"({"max_depth": -1})", "a.txt,b.csv,c.csv,d.txt,deeper,sub"},
        {R"({"extensions": ["CSV"]})", "b.csv,c.csv,deeper,sub"},
        {R"({"extensions": [".csv"]})", "deeper,sub"},
        {R"({"extensions": ["csv", 5]})", "b.csv,c.csv,deeper,sub"},
        {R"({"glob_patterns": ["b*"]})", "b.csv,deeper,sub"},
        {R"({"glob_patterns": ["[ab].*", "?.txt"]})", "a.txt,b.csv,d.txt,deeper,sub"},
        {R"({"extensions": ["txt"], "glob_patterns": ["d*"]})", "d.txt,deeper,sub"},
        {R"({"recursive": "no", "max_depth": 1.5})", "a.txt,b.csv,c.csv,d.txt,deeper,sub"},
    };
    for (const auto& [config, expected] : cases) EXPECT_EQ(names(config), expected) << config;

    // A pattern that does not compile is dropped with a warning; the others still apply.
    diag::ScopedCapture capture;
    DirectoryScanSettings settings;
    settings.glob_patterns = {"[ab", "a*"};
    auto entries = scan_directory(dir_ / "tree", "shown", settings);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 3u);  // a.txt, deeper, sub
    auto warnings = capture.events();
    // One warning for the whole scan, not one for each of the six entries tested against the
    // pattern.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, diag::Level::Warn);
    EXPECT_EQ(warnings[0].message.rfind("invalid glob pattern '[ab': ", 0), 0u) << warnings[0].message;
}

TEST_F(DirectoryReader, EntriesAndTotals) {
    auto node = testing::make_node(*make_directory_reader_factory());
    core::NodeResult r = run_on_pool(*node, ValueMap{{"path", Value(tree())}});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->find("count")->as_int(), 6);
    EXPECT_EQ(r->find("total_size_bytes")->as_int(), 10);
    // Index 5 relies on the name order a.txt, b.csv, c.csv, d.txt, deeper, sub. The reference
    // points into r, which must stay alive while it is used.
    const ValueMap& sub = r->find("entries")->as_array()[5].as_object();
    EXPECT_EQ(sub.find("path")->as_string(), tree() + "/sub");
    EXPECT_TRUE(sub.find("is_dir")->as_bool());
    EXPECT_EQ(sub.find("size_bytes")->as_int(), 0);
    EXPECT_EQ(sub.find("extension")->as_string(), "");
    const ValueMap& a = r->find("entries")->as_array()[0].as_object();
    EXPECT_EQ(a.find("extension")->as_string(), "txt");
    EXPECT_EQ(a.find("size_bytes")->as_int(), 3);
    // The time is text holding an integer count of seconds or finer. A calendar form such as
    // "2024-05-01" would parse as 2024 and fail the bound.
    EXPECT_GT(std::stoll(std::string(a.find("modified")->as_string())), 1600000000LL);
    EXPECT_EQ(a.size(), 6u);

    stdfs::create_directories(dir_ / "empty");
    base::fs::set_extra_file_roots({dir_ / "tree", dir_ / "empty"});
    EXPECT_EQ(testing::outcome_json(run_on_pool(*node, ValueMap{{"path", Value((dir_ / "empty").string())}})),
              R"({"count":0,"entries":[],"total_size_bytes":0})");
}

TEST_F(DirectoryReader, LinksNamesAndOrder) {
    // Following link_to_sub would list the contents of sub twice, and following link_out would
    // bring in secret.txt. At depth 2 the two a.txt entries come from tree and from sub.
    stdfs::create_directory_symlink(dir_ / "tree" / "sub", dir_ / "tree" / "link_to_sub");
    stdfs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "link_out");
    put("tree/.gitignore", "");
    put("tree/archive.tar.gz", "");
    put("tree/Notes.TXT", "");
    put("tree/B.txt", "");
    put("tree/sub/a.txt", "");
    // Links are listed, never entered; names sort bytewise (upper case first).
    EXPECT_EQ(names(R"({"max_depth": 2})"),
              ".gitignore,B.txt,Notes.TXT,a.txt,a.txt,archive.tar.gz,b.csv,c.csv,deeper,link_out,link_to_sub,sub");
    // The filter keeps sub because it is a real directory, but drops both links: they count as
    // non-directories, and their names have no txt extension.
    EXPECT_EQ(names(R"({"extensions": ["txt"], "recursive": false})"), "B.txt,Notes.TXT,a.txt,sub");
    EXPECT_EQ(file_name_extension(".gitignore"), "");
    EXPECT_EQ(file_name_extension("archive.tar.gz"), "gz");
    EXPECT_EQ(file_name_extension("report."), "");
    EXPECT_EQ(file_name_extension(".."), "");
    EXPECT_EQ(file_name_extension("README"), "");

    auto node = testing::make_node(*make_directory_reader_factory(), inputs_of(R"({"recursive": false})"));
    core::NodeResult r = run_on_pool(*node, ValueMap{{"path", Value(tree())}});
    ASSERT_TRUE(r);
    for (const Value& e : r->find("entries")->as_array()) {
        if (e.as_object().find("name")->as_string() == "link_to_sub") {
            EXPECT_FALSE(e.as_object().find("is_dir")->as_bool());
        }
    }
    // Equal names keep the walk order (the parent's a.txt is met first).
    ValueArray same = {Value(ValueMap{{"name", Value("x")}, {"i", Value(1)}}), Value(ValueMap{{"i", Value(0)}}),
                       Value(ValueMap{{"name", Value("x")}, {"i", Value(2)}}), Value(ValueMap{{"name", Value("B")}})};
    // The i values record the starting positions. The entry without a name sorts ahead of "B", and
    // the two "x" entries stay in the order 1, 2, which needs a stable sort.
    sort_entries_by_name(same);
    EXPECT_EQ(Value(same).to_text(), R"([{"i": 0}, {"name": "B"}, {"i": 1, "name": "x"}, {"i": 2, "name": "x"}])");
}

TEST_F(DirectoryReader, Errors) {
    // The last case starts with an allowed prefix but climbs out through "..", so the root check
    // must work on the resolved path. The message still shows the path as the caller wrote it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tree() + "/a.txt", "invalid input 'path': expected directory, got file"},
        {tree() + "/missing", "node execution failed: cannot access directory '" + tree() + "/missing': No such file or directory"},
        {(dir_ / "outside").string(), "invalid input 'path': expected a path inside the allowed file roots (VANTIRO_FILE_ROOTS), got " + (dir_ / "outside").string()},
        {tree() + "/../outside", "invalid input 'path': expected a path inside the allowed file roots (VANTIRO_FILE_ROOTS), got " + tree() + "/../outside"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(names("{}", path), expected) << path;
    auto node = testing::make_node(*make_directory_reader_factory());
    EXPECT_EQ(testing::outcome_json(run_on_pool(*node, inputs_of(R"({"path": 3})"))), "missing required input: path");
    // A link that leads out of the roots is refused like its target.
    stdfs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "escape");
    EXPECT_NE(names("{}", tree() + "/escape").find("allowed file roots"), std::string::npos);

    // Root ignores permission bits, so the scan would succeed there and the expected error would
    // not appear.
    if (::geteuid() != 0) {
        stdfs::permissions(dir_ / "tree" / "sub", stdfs::perms::none);
        EXPECT_EQ(names("{}").rfind("node execution failed: error scanning directory: ", 0), 0u);
        // Access is restored so that TearDown can descend into sub and delete it.
        stdfs::permissions(dir_ / "tree" / "sub", stdfs::perms::owner_all);
    }
}

}  // namespace
}  // namespace vantiro::nodes
