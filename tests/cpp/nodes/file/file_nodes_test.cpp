/*
 * Runs the file reader, file writer and CSV processor nodes on real files in a temporary directory
 * that is registered as an extra file root. The helpers read(), write() and csv() build a node
 * from a configuration, run it and return its outcome as JSON or error text, so most checks are
 * plain string comparisons. The writer's effect on disk is checked separately with slurp(). The
 * tests also cover refused paths, special files and writers racing for one target.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/file_access.hpp"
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
using testing::make_node;
using testing::outcome_json;

// The file nodes await blocking jobs: they run on a runtime of their own.
core::NodeResult run_node(const core::Node& node, ValueMap inputs) {
    return testing::run_on_pool(node, std::move(inputs));
}

class FileNodes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = stdfs::temp_directory_path() / ("vantiro_file_nodes_" + std::to_string(::getpid()));
        stdfs::create_directories(dir_);
        base::fs::set_extra_file_roots({dir_});
    }
    void TearDown() override {
        // The roots are set outside the fixture object, so they are cleared here to keep this
        // directory from staying allowed in later tests.
        base::fs::set_extra_file_roots({});
        stdfs::remove_all(dir_);
    }
    // Returns the full path, ready to be used as a node input. The stream is a temporary and
    // closes before the return, so the content is complete by then.
    std::string put(const std::string& name, const std::string& body) {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << body;
        return p.string();
    }
    // A file that cannot be opened yields an empty string, the same as an empty file.
    static std::string slurp(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string read(const ValueMap& in, ValueMap config = {}) {
        auto node = make_node(*make_file_reader_factory(), std::move(config));
        return outcome_json(run_node(*node, in));
    }
    std::string write(const ValueMap& in, ValueMap config = {}) {
        auto node = make_node(*make_file_writer_factory(), std::move(config));
        return outcome_json(run_node(*node, in));
    }
    stdfs::path dir_;
};

// The path argument replaces any "path" already present in the extra inputs.
ValueMap at(const std::string& path, ValueMap more = {}) {
    more.insert_or_assign(std::string_view("path"), Value(path));
    return more;
}

TEST_F(FileNodes, ReaderFormatsAndErrors) {
    const std::string json = put("data.json", R"({"a": [1, 2.5]})");
    const std::string notes = put("notes.txt", "hi");
    const std::string csv = put("people.csv", "name,age\nann,3\nbob,4\n");
    const std::string tsv = put("people.tsv", "a\tb\n1\t2\n");
    const std::string archive = put("archive", "xy");
    const std::string empty = put("empty.txt", "");
    // A recognised format input wins, then the configuration, then the file extension: "xml" is
    // unknown, so the configured "binary" applies to notes.txt. The size is that of the raw file,
    // 15 bytes for data.json, not of the decoded content. The size limit is inclusive: two bytes
    // pass a limit of 2 and fail a limit of 1. A .tsv file is read as CSV with a comma delimiter,
    // so its header becomes the single column "a\tb".
    const struct {
        ValueMap inputs;
        ValueMap config;
        std::string expected;
    } cases[] = {
        {ValueMap{}, {}, "missing required input: path"},
        {ValueMap{{"path", Value(5)}}, {}, "missing required input: path"},
        {at(json), {}, R"({"content":{"a":[1,2.5]},"format":"json","size_bytes":15})"},
        {at(json, {{"format", Value("TEXT")}}), {}, R"({"content":"{\"a\": [1, 2.5]}","format":"text","size_bytes":15})"},
        {at(notes, {{"format", Value("xml")}}), {{"format", Value("binary")}}, R"({"content":"aGk=","format":"binary","size_bytes":2})"},
        {at(csv), {}, R"({"content":[{"age":"3","name":"ann"},{"age":"4","name":"bob"}],"format":"csv","size_bytes":21})"},
        {at(tsv), {}, R"({"content":[{"a\tb":"1\t2"}],"format":"csv","size_bytes":8})"},
        {at(archive), {}, R"({"content":"eHk=","format":"binary","size_bytes":2})"},
        {at(empty), {{"max_size_bytes", Value(0)}}, R"({"content":"","format":"text","size_bytes":0})"},
        {at(notes), {{"max_size_bytes", Value(2)}}, R"({"content":"hi","format":"text","size_bytes":2})"},
        {at(notes), {{"max_size_bytes", Value(1)}}, "resource limit exceeded: file_size (limit: 1 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.inputs, c.config), c.expected);
}

TEST_F(FileNodes, ReaderRefusals) {
    const std::string missing = (dir_ / "missing.txt").string();
    // Only the start is compared, since the rest is the reason for the failure. A missing file
    // fails at the access step, whereas the directory in the next check gets as far as the read
    // step.
    EXPECT_TRUE(read(at(missing)).starts_with("node execution failed: cannot access file '" + missing + "': "));
    EXPECT_TRUE(read(at(dir_.string())).starts_with("node execution failed: failed to read file '" + dir_.string() + "': "));
    // A FIFO would block a plain read forever; it is no regular file.
    const std::string fifo = (dir_ / "pipe.txt").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read(at(fifo)), "node execution failed: failed to read file '" + fifo + "': not a regular file");
    // Outside the roots, directly or through a link.
    EXPECT_TRUE(read(at("/etc/hostname")).starts_with("invalid input 'path'"));
    stdfs::create_symlink("/etc/hostname", dir_ / "link.txt");
    // The link itself lies inside the root but its target does not, so the check has to follow the
    // link. The message names the link as given and does not reveal the target.
    const std::string via_link = read(at((dir_ / "link.txt").string()));
    EXPECT_TRUE(via_link.find(", got " + (dir_ / "link.txt").string()) != std::string::npos) << via_link;
    EXPECT_TRUE(read(at((dir_ / ".." / "x.txt").string())).starts_with("invalid input 'path'"));
}

TEST_F(FileNodes, WriterModes) {
    const std::string out = (dir_ / "sub" / "out.json").string();
    // The missing directory "sub" is created on the way, and the format comes from the .json
    // extension. The 12 bytes are the indented text compared below, with no final newline.
    EXPECT_EQ(write(at(out, {{"content", Value(ValueMap{{"k", Value(1)}})}})),
              R"({"format":"json","path":")" + out + R"(","size_bytes":12})");
    EXPECT_EQ(slurp(out), "{\n  \"k\": 1\n}");
    // The write goes through a temporary file beside the target; finding only out.json shows that
    // nothing was left behind.
    for (const auto& entry : stdfs::directory_iterator(dir_ / "sub")) EXPECT_EQ(entry.path().filename(), "out.json");

    const std::string log = (dir_ / "a.log").string();
    // The mode is matched without regard to case. The first append creates the file, and the
    // second adds the text of 42 directly after "x" with no separator.
    const ValueMap append{{"mode", Value("APPEND")}};
    write(at(log, {{"content", Value("x")}}), append);
    write(at(log, {{"content", Value(42)}}), append);
    EXPECT_EQ(slurp(log), "x42");

    // Both write paths must refuse an existing file and leave its content alone. The fresh names
    // differ because the first pass has already created f1.txt, which would make a shared name
    // fail on the second.
    for (bool atomic : {true, false}) {
        const ValueMap fail{{"mode", Value("error_if_exists")}, {"atomic", Value(atomic)}};
        EXPECT_EQ(write(at(log, {{"content", Value("y")}}), fail), "node execution failed: file already exists: " + log);
        EXPECT_EQ(slurp(log), "x42");
        const std::string fresh = (dir_ / (atomic ? "f1.txt" : "f2.txt")).string();
        EXPECT_EQ(write(at(fresh, {{"content", Value("z")}}), fail),
                  R"({"format":"text","path":")" + fresh + R"(","size_bytes":1})");
    }

    EXPECT_EQ(write(ValueMap{{"path", Value(out)}}), "missing required input: content");
    EXPECT_EQ(write(at((dir_ / "t.csv").string(), {{"content", Value(1)}})),
              "node execution failed: CSV serialization should be handled by CSVProcessorNode");
    EXPECT_TRUE(write(at("/tmp/../etc/evil.txt", {{"content", Value(1)}})).starts_with("invalid input 'path'"));
    const std::string no_dirs = (dir_ / "none" / "x.txt").string();
    // With directory creation off, the temporary file is the first thing that cannot be written,
    // so the error names it. The suffix after ".tmp." is not fixed, hence the prefix check.
    EXPECT_TRUE(write(at(no_dirs, {{"content", Value(1)}}), {{"create_dirs", Value(false)}})
                    .starts_with("node execution failed: failed to write temp file '" + no_dirs + ".tmp."));
}

TEST_F(FileNodes, ConcurrentExclusiveWritersOneWins) {
    const std::string target = (dir_ / "once.txt").string();
    // "fail" acts as another name for the error_if_exists mode. All eight threads share this one
    // node.
    auto node = make_node(*make_file_writer_factory(), ValueMap{{"mode", Value("fail")}});
    int ok = 0;
    std::vector<std::thread> threads;
    std::mutex m;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // run.
        threads.emplace_back([&, i] {
            auto r = run_node(*node, at(target, {{"content", Value(std::to_string(i))}}));
            // The lock is taken after the run, so it guards only the counter and lets the writes
            // overlap. Holding it earlier would serialise the writers and remove the race under
            // test.
            std::lock_guard lock(m);
            ok += r.has_value() ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    // Testing for the file and then creating it in two separate steps could let two threads
    // through; exactly one success requires the creation to be exclusive.
    EXPECT_EQ(ok, 1);
}

std::string csv(const ValueMap& in, ValueMap config = {}) {
    auto node = make_node(*make_csv_processor_factory(), std::move(config));
    return outcome_json(run_node(*node, in));
}

TEST_F(FileNodes, CsvProcessor) {
    const ValueMap semicolon{{"delimiter", Value(";")}};
    const ValueMap no_headers{{"has_headers", Value(false)}};
    const ValueMap map_a{{"field_mapping", Value(ValueMap{{"a", Value("x")}})}};
    // Both source columns map to the same name, which makes the transform case below decide which
    // value survives: b's 2 replaces a's 1.
    const ValueMap map_ab{{"field_mapping", Value(ValueMap{{"a", Value("c")}, {"b", Value("c")}})}};
    // Columns are reported in name order, so the header "b,a" gives ["a","b"]. A repeated header
    // keeps the last value, blank lines are skipped, and a short row is an error. An empty
    // delimiter falls back to the comma. For writing, the columns come from the first item: with 5
    // in front there are none, though row_count still counts both items. Null or absent fields are
    // written empty. Transform renames keys and passes non-objects such as 7 through unchanged.
    const struct {
        const char* inputs;
        ValueMap config;
        std::string expected;
    } cases[] = {
        {R"({"action":"Read","content":"a,b\n1,2\n3,4"})", {}, R"({"columns":["a","b"],"row_count":2,"rows":[{"a":"1","b":"2"},{"a":"3","b":"4"}]})"},
        {R"({"action":"read","content":"b,a\r\n1,2\r\n\r\n"})", {}, R"({"columns":["a","b"],"row_count":1,"rows":[{"a":"2","b":"1"}]})"},
        {R"({"action":"read","content":"x,y"})", no_headers, R"({"columns":["column_0","column_1"],"row_count":1,"rows":[{"column_0":"x","column_1":"y"}]})"},
        {R"({"action":"read","content":"a,a\n1,2"})", {}, R"({"columns":["a"],"row_count":1,"rows":[{"a":"2"}]})"},
        {R"({"action":"read","content":"a,b\n1"})", {}, "node execution failed: failed to read CSV row 1: found record with 1 fields, but the previous record has 2 fields"},
        {R"({"action":"read","content":""})", {}, R"({"columns":[],"row_count":0,"rows":[]})"},
        {R"({"action":"read","content":"a\n\"x,\"\"y\"\"\nz\""})", {}, R"({"columns":["a"],"row_count":1,"rows":[{"a":"x,\"y\"\nz"}]})"},
        // Quoted fields: plain, with text after the closing quote, unterminated.
        {R"({"action":"read","content":"a,b,c\n\"x\",\"p\"q,\"open"})", {}, R"({"columns":["a","b","c"],"row_count":1,"rows":[{"a":"x","b":"pq","c":"open"}]})"},
        {R"({"action":"read","content":"a;b\n1;2"})", semicolon, R"({"columns":["a","b"],"row_count":1,"rows":[{"a":"1","b":"2"}]})"},
        {R"({"action":"read","content":"a,b\n1,2"})", ValueMap{{"delimiter", Value("")}}, R"({"columns":["a","b"],"row_count":1,"rows":[{"a":"1","b":"2"}]})"},
        {R"({"action":"read","content":"a,b\n1,2"})", map_a, R"({"columns":["b","x"],"row_count":1,"rows":[{"b":"2","x":"1"}]})"},
        {R"({"action":"read"})", {}, "missing required input: source_path or content"},
        {R"({"action":"delete"})", {}, "invalid input 'action': expected read, write, or transform, got delete"},
        {R"({})", {}, "missing required input: action"},
        {R"({"action":"write","data":[{"b":2,"a":"x"},{"a":null}]})", {}, R"({"columns":["a","b"],"content":"a,b\nx,2\n,\n","row_count":2})"},
        {R"({"action":"write","data":[5,{"a":1}]})", {}, R"({"columns":[],"content":"\"\"\n","row_count":2})"},
        {R"({"action":"write","data":[]})", {}, R"({"columns":[],"content":"","row_count":0})"},
        {R"({"action":"write","data":[{"a":"x,\"y\"\n"}]})", no_headers, R"({"columns":["a"],"content":"\"x,\"\"y\"\"\n\"\n","row_count":1})"},
        {R"({"action":"write","data":"s"})", {}, "invalid input 'data': expected array of objects, got string"},
        {R"({"action":"transform","data":[{"a":1,"b":2},7]})", map_a, R"({"columns":["b","x"],"row_count":2,"rows":[{"b":2,"x":1},7]})"},
        {R"({"action":"transform","data":[{"a":1,"b":2}]})", map_ab, R"({"columns":["c"],"row_count":1,"rows":[{"c":2}]})"},
        {R"({"action":"transform","data":"s"})", {}, "internal node error: expected array after processing"},
        {R"({"action":"transform","data":"s"})", map_a, "invalid input 'data': expected array of objects, got string"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv(inputs_of(c.inputs), c.config), c.expected) << c.inputs;
}

TEST_F(FileNodes, CsvProcessorFiles) {
    const std::string dest = (dir_ / "deep" / "er" / "out.csv").string();
    ValueMap in = inputs_of(R"({"action":"write","data":[{"a":1}]})");
    in.insert_or_assign(std::string_view("dest_path"), Value(dest));
    // With a dest_path the result reports where the text went instead of carrying it as content.
    // Both missing parent directories are created.
    EXPECT_EQ(csv(in), R"({"columns":["a"],"row_count":1,"written_path":")" + dest + "\"}");
    EXPECT_EQ(slurp(dest), "a\n1\n");
    ValueMap back = inputs_of(R"({"action":"read"})");
    back.insert_or_assign(std::string_view("source_path"), Value(dest));
    // The number 1 comes back as the string "1", because CSV text carries no types.
    EXPECT_EQ(csv(back), R"({"columns":["a"],"row_count":1,"rows":[{"a":"1"}]})");
    // A file that is not UTF-8: the first bad field is named.
    const std::string latin = put("latin.csv", "a,b\nok,caf\xe9\n");
    back.insert_or_assign(std::string_view("source_path"), Value(latin));
    EXPECT_EQ(csv(back), "node execution failed: failed to read CSV row 1: invalid UTF-8 in field 1 of the record on line 2");
    back.insert_or_assign(std::string_view("source_path"), Value("/etc/passwd"));
    // The root check also covers this input, and the error names source_path rather than the plain
    // "path" of the other nodes.
    EXPECT_TRUE(csv(back).starts_with("invalid input 'source_path'"));
}

}  // namespace
}  // namespace vantiro::nodes
