#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/block_on.hpp"
#include "base/async/test_support.hpp"
#include "base/fs/file_access.hpp"
#include "nodes/spreadsheet/cell_helpers.hpp"
#include "nodes/spreadsheet/spreadsheet_nodes.hpp"
#include "support/node_runner.hpp"

namespace vantiro::nodes {
namespace {

namespace stdfs = std::filesystem;
using testing::make_node;
using testing::outcome_json;

// The workbooks come from independent writers (openpyxl, xlwt, odfpy,
// SheetJS), made once for the whole suite.
class ExcelReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new stdfs::path(stdfs::temp_directory_path() / ("vantiro_workbooks_" + std::to_string(::getpid())));
        stdfs::create_directories(*dir_);
        const std::string cmd = "/usr/bin/python3 '" VANTIRO_TEST_FIXTURES "/make_workbooks.py' '" + dir_->string() +
                                "' '" VANTIRO_SHEETJS_PEER "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() {
        stdfs::remove_all(*dir_);
        delete dir_;
    }
    void SetUp() override { base::fs::set_extra_file_roots({*dir_}); }
    void TearDown() override { base::fs::set_extra_file_roots({}); }

    static std::string at(std::string_view name) { return (*dir_ / name).string(); }

    static std::string read(std::string_view file, ValueMap more = {}, ValueMap config = {}) {
        return outcome_json(read_result(file, std::move(more), std::move(config)));
    }
    static core::NodeResult read_result(std::string_view file, ValueMap more = {}, ValueMap config = {}) {
        more.insert_or_assign(std::string_view("file_path"), Value(at(file)));
        return execute(std::move(more), std::move(config));
    }
    static std::string run(ValueMap inputs, ValueMap config = {}) {
        return outcome_json(execute(std::move(inputs), std::move(config)));
    }
    static core::NodeResult execute(ValueMap inputs, ValueMap config = {}) {
        static const auto rt = async::testing::make_runtime(2);
        static const core::ExecutionContext ctx;
        auto node = make_node(*make_excel_reader_factory(), std::move(config));
        return async::block_on(*rt, node->execute(std::move(inputs), ctx));
    }

    static stdfs::path* dir_;
};
stdfs::path* ExcelReader::dir_ = nullptr;

// Whether our cell is what openpyxl reports for it. Dates are compared as
// serial numbers within a millisecond: openpyxl rounds to microseconds when
// it turns the stored serial into a datetime. Where the file stores a number
// as an integer (`integers`), an integer of the same value matches too.
void expect_cell(const Value& ours, const Value& oracle, const std::string& where, bool integers = false) {
    const auto& pair = oracle.as_array();
    const std::string_view kind = pair[0].as_string();
    const Value& v = pair[1];
    const auto number = [](const Value& n) { return n.is_int() ? static_cast<double>(n.as_int()) : n.as_float(); };
    if (kind == "number" && integers && ours.is_int()) {
        EXPECT_EQ(static_cast<double>(ours.as_int()), number(v)) << where;
    } else if (kind == "number") {
        EXPECT_EQ(ours, Value(number(v))) << where;
    } else if (kind == "date") {
        ASSERT_TRUE(ours.is_string()) << where;
        EXPECT_NEAR(std::stod(std::string(ours.as_string())), number(v), 1e-3 / 86400) << where;
    } else if (kind == "error") {
        spreadsheet::CellError e{};
        ASSERT_TRUE(spreadsheet::cell_error_from_literal(v.as_string(), e)) << where;
        EXPECT_EQ(ours, Value(fmt::format("#ERROR: {}", spreadsheet::cell_error_name(e)))) << where;
    } else {
        EXPECT_EQ(ours, v) << where;  // text, bool, empty (null)
    }
}

TEST_F(ExcelReader, CellsMatchOpenpyxl) {
    std::ifstream f(at("book.oracle.json"));
    std::stringstream text;
    text << f.rdbuf();
    const ValueMap oracle = testing::inputs_of(text.str());
    const Value& sheets = *oracle.find("sheets");
    const auto& cells = oracle.find("cells")->as_object();
    // xlsm and xlam are the same package; book.XLSX is found by trial. xlwt
    // writes the same data to book.xls (and book.xla), small integers as
    // integers.
    for (const char* file : {"book.xlsx", "book.xlsm", "book.xlam", "book.XLSX", "book.xls", "book.xla"}) {
        const std::string extension = stdfs::path(file).extension().string();
        const bool integers = extension == ".xls" || extension == ".xla";
        for (const Value& sheet : sheets.as_array()) {
            const auto out = read_result(file, {{"has_header", Value(false)}, {"sheet_name", sheet}});
            ASSERT_TRUE(out) << out.error().to_string();
            EXPECT_EQ(*out->find("sheet_names"), sheets);
            const auto& rows = out->find("data")->as_array();
            const auto& expected = cells.find(sheet.as_string())->as_array();
            ASSERT_EQ(rows.size(), expected.size()) << file;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                const auto& want = expected[r].as_array();
                ASSERT_EQ(rows[r].as_object().size(), want.size());
                for (std::size_t c = 0; c < want.size(); ++c) {
                    expect_cell(*rows[r].as_object().find(fmt::format("col_{}", c)), want[c],
                                fmt::format("{} {} row {} column {}", file, sheet.as_string(), r, c), integers);
                }
            }
        }
    }
}

TEST_F(ExcelReader, OtherFormats) {
    const std::string xls =
        R"({"data":[{"active":true,"age":31,"born":"44986","err":"#ERROR: Div0","name":"ann","score":2.5},)"
        R"({"active":false,"age":-4,"born":"36525.770833333336","err":"#ERROR: NA","name":"bob","score":0.001},)"
        R"({"active":null,"age":0,"born":null,"err":"#ERROR: Ref","name":"çé ü","score":12345678901.25}],)"
        R"("headers":["name","age","born","active","score","err"],"row_count":3,"sheet_names":["Data","Notes"]})";
    EXPECT_EQ(read("book.xls"), xls);
    EXPECT_EQ(read("book.xla"), xls);
    EXPECT_EQ(read("book.ods"),
              R"({"data":[{"active":true,"age":31.0,"born":"2023-03-01T12:00:00","name":"ann","took":"PT1H30M0S"},)"
              R"({"active":false,"age":2.5,"born":null,"name":"bob","took":null}],)"
              R"("headers":["name","age","born","active","took"],"row_count":2,"sheet_names":["Data","Notes"]})");
    EXPECT_EQ(read("book.ods", {{"sheet_index", Value(1)}}),
              R"({"data":[{"note":"first"},{"note":"second"}],"headers":["note"],"row_count":2,"sheet_names":["Data","Notes"]})");
    if (!stdfs::exists(at("book.xlsb"))) GTEST_SKIP() << "SheetJS is not installed (scripts/deps.sh installs it)";
    // SheetJS stores 31 as an integer (RK) and 1234567 as a real: the file's
    // own encoding decides between Integer and Float.
    EXPECT_EQ(read("book.xlsb"),
              R"({"data":[{"active":true,"age":31,"err":"#ERROR: Div0","name":"ann","score":2.5},)"
              R"({"active":false,"age":1234567.0,"err":"#ERROR: NA","name":"bob","score":-0.125}],)"
              R"("headers":["name","age","active","score","err"],"row_count":2,"sheet_names":["Data","Notes"]})");
    EXPECT_EQ(read("book.xlsb", {{"sheet_name", Value("Notes")}, {"range", Value("A2:A3")}}),
              R"({"data":[{"first":"second"}],"headers":["first"],"row_count":1,"sheet_names":["Data","Notes"]})");
}

TEST_F(ExcelReader, SheetChoiceRangesAndHeaders) {
    const struct {
        ValueMap inputs;
        ValueMap config;
        std::string expected;
    } cases[] = {
        {{{"sheet_name", Value("data")}}, {}, "invalid input 'sheet_name': expected one of: Data, Notes, got data"},
        {{{"sheet_name", Value("Notes")}, {"sheet_index", Value(0)}, {"range", Value("A1:A2")}}, {},
         R"({"data":[{"note":"first"}],"headers":["note"],"row_count":1,"sheet_names":["Data","Notes"]})"},
        {{{"sheet_index", Value(2)}}, {}, "invalid input 'sheet_index': expected index < 2, got 2"},
        {{{"sheet_index", Value(-1)}}, {}, "invalid input 'sheet_index': expected index < 2, got 18446744073709551615"},
        // Inputs of another kind fall back to the configuration.
        {{{"sheet_index", Value("1")}, {"range", Value(3)}}, {{"sheet_index", Value(1)}, {"range", Value("A2:A2")}},
         R"({"data":[],"headers":["first"],"row_count":0,"sheet_names":["Data","Notes"]})"},
        {{{"range", Value("A1")}}, {}, "invalid input 'range': expected format like A1:D10, got A1"},
        {{{"range", Value("A1:")}}, {}, "invalid input 'range': expected valid cell reference (e.g. A1), got "},
        {{{"range", Value("A0:B1")}}, {}, "invalid input 'range': expected valid row number, got 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(read("book.xlsx", c.inputs, c.config), c.expected);

    const std::string shapes = R"("sheet_names":["Blank3","Dup","One","Empty","Grid","Offset"]})";
    const struct {
        ValueMap inputs;
        std::string expected;
    } shape_cases[] = {
        {{}, R"({"data":[{"age":3.0,"col_2":"x","name":"ann"},{"age":4.0,"col_2":null,"name":"bob"}],)"
             R"("headers":["name","age","col_2"],"row_count":2,)" + shapes},
        {{{"sheet_name", Value("Dup")}}, R"({"data":[{"3":3.0,"x":2.0}],"headers":["x","x","3"],"row_count":1,)" + shapes},
        {{{"sheet_name", Value("One")}}, R"({"data":[],"headers":["only","header"],"row_count":0,)" + shapes},
        {{{"sheet_name", Value("Empty")}, {"has_header", Value(false)}}, R"({"data":[],"headers":[],"row_count":0,)" + shapes},
        {{{"sheet_name", Value("Grid")}, {"range", Value("B2:C3")}},
         R"({"data":[{"r2c2":"r3c2","r2c3":"r3c3"}],"headers":["r2c2","r2c3"],"row_count":1,)" + shapes},
        {{{"sheet_name", Value("Grid")}, {"range", Value("A3:B1")}}, R"({"data":[],"headers":[],"row_count":0,)" + shapes},
        {{{"sheet_name", Value("Grid")}, {"range", Value("C1:A5")}},
         R"({"data":[{},{},{},{}],"headers":[],"row_count":4,)" + shapes},
        {{{"sheet_name", Value("Grid")}, {"has_header", Value(false)}, {"range", Value("c4:z9")}},
         R"({"data":[{"col_0":"r4c3"},{"col_0":"r5c3"}],"headers":["col_0"],"row_count":2,)" + shapes},
        // Ranges count from the used area's first cell (C3 here).
        {{{"sheet_name", Value("Offset")}, {"has_header", Value(false)}},
         R"({"data":[{"col_0":"h","col_1":null},{"col_0":null,"col_1":7.0}],"headers":["col_0","col_1"],"row_count":2,)" +
             shapes},
        {{{"sheet_name", Value("Offset")}, {"range", Value("B2:B2")}, {"has_header", Value(false)}},
         R"({"data":[{"col_0":7.0}],"headers":["col_0"],"row_count":1,)" + shapes},
    };
    for (const auto& c : shape_cases) EXPECT_EQ(read("shapes.xlsx", c.inputs), c.expected);
}

// Shared strings longer than a record run on into continuation records, each
// starting over with its own choice of one or two bytes per character.
TEST_F(ExcelReader, LegacyStringsAcrossRecords) {
    const auto out = read_result("long.xls", {{"has_header", Value(false)}});
    ASSERT_TRUE(out) << out.error().to_string();
    const auto repeat = [](std::string_view s, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += s;
        return r;
    };
    const std::string expected[] = {repeat("é", 9000), repeat("x", 8000) + repeat("€", 3000),
                                    repeat("€", 5000) + repeat("y", 5000)};
    const auto& rows = out->find("data")->as_array();
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(*rows[r].as_object().find("col_0"), Value(expected[r])) << r;
}

TEST_F(ExcelReader, Refusals) {
    const std::uint64_t size = stdfs::file_size(at("book.xlsx"));
    const struct {
        std::string got;
        std::string expected;
    } cases[] = {
        {run({}), "missing required input: file_path"},
        {run({{"file_path", Value(7)}}), "missing required input: file_path"},
        {read("book.xlsx", {}, {{"max_file_size_bytes", Value(static_cast<std::int64_t>(size - 1))}}),
         fmt::format("resource limit exceeded: file_size (limit: {} bytes)", size - 1)},
        {read("notes.txt"), fmt::format("node execution failed: failed to open workbook '{}': Cannot detect file format",
                                        at("notes.txt"))},
        {read("notes.txt", {}, {{"max_file_size_bytes", Value(0)}}),
         fmt::format("node execution failed: failed to open workbook '{}': Cannot detect file format", at("notes.txt"))},
        // A zip member that inflates far beyond its compressed size.
        {read("bomb.xlsx"), "resource limit exceeded: workbook_member (limit: 67108864 bytes)"},
        // A1 and XFD1048576 span 17 billion cells.
        {read("far.xlsx"), "resource limit exceeded: sheet_cells (limit: 20000000 cells)"},
        // A few bytes of ods standing for megabytes of spaces in one cell.
        {read("spaces.ods"), "resource limit exceeded: cell_text (limit: 1048576 bytes)"},
        // Legacy workbooks: a sector chain that comes back on itself, an
        // encrypted workbook, a record running past the end of its stream.
        {read("loop.xls"), fmt::format("node execution failed: failed to open workbook '{}': Xls error: damaged compound "
                                       "document (sector chain)", at("loop.xls"))},
        {read("locked.xls"), fmt::format("node execution failed: failed to open workbook '{}': Xls error: workbook is "
                                         "password protected", at("locked.xls"))},
        {read("cut.xls"), fmt::format("node execution failed: failed to open workbook '{}': Xls error: truncated "
                                      "workbook record", at("cut.xls"))},
        // Document types (and so entity definitions) are refused.
        {read("entity.xlsx"),
         "node execution failed: failed to read sheet 'Data': Xlsx error: document type declarations are not accepted"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << i;
    EXPECT_EQ(read("book.xlsx", {}, {{"max_file_size_bytes", Value(static_cast<std::int64_t>(size))}}).substr(0, 9),
              R"({"data":[)");

    stdfs::copy_file(at("notes.txt"), at("fake.xlsx"), stdfs::copy_options::overwrite_existing);
    EXPECT_TRUE(read("fake.xlsx").starts_with(fmt::format("node execution failed: failed to open workbook '{}': Xlsx error: ",
                                                          at("fake.xlsx"))));
    const std::string missing = at("missing.xlsx");
    EXPECT_TRUE(read("missing.xlsx").starts_with(fmt::format("node execution failed: cannot access file '{}': ", missing)));
    // Outside the allowed roots, directly or through a link.
    EXPECT_TRUE(run({{"file_path", Value("/etc/hostname")}}).starts_with("invalid input 'file_path'"));
    stdfs::create_symlink("/etc/hostname", at("link.xlsx"));
    EXPECT_TRUE(read("link.xlsx").starts_with("invalid input 'file_path'"));
    // A FIFO is no workbook: refused before any reader blocks on it.
    ASSERT_EQ(::mkfifo(at("pipe.ods").c_str(), 0600), 0);
    EXPECT_EQ(read("pipe.ods"), fmt::format("node execution failed: failed to open workbook '{}': not a regular file",
                                            at("pipe.ods")));
}

TEST(ExcelReaderFactory, DescriptorAndPorts) {
    const auto factory = make_excel_reader_factory();
    const core::NodeMetadata& m = factory->metadata();
    EXPECT_EQ(m.type_name, "ExcelReaderNode");
    EXPECT_EQ(m.description, "Reads Excel spreadsheet files (.xlsx, .xls, .ods, .xlsb)");
    EXPECT_EQ(fmt::format("{}", fmt::join(m.tags, ",")), "file,excel,spreadsheet,io");
    const auto node = make_node(*factory);
    std::string ports;
    for (const auto& p : node->input_params()) ports += fmt::format("{}{} ", p.name.view(), p.required ? "!" : "");
    for (const auto& p : node->output_params()) ports += fmt::format("{} ", p.name.view());
    EXPECT_EQ(ports, "file_path! sheet_name sheet_index has_header range data headers row_count sheet_names ");
}

}  // namespace
}  // namespace vantiro::nodes
