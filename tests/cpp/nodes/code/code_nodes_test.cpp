/*
 * Runs the Python, JavaScript, subprocess and code validation nodes and compares their outcomes as
 * JSON or error text, with run times masked. Apart from validation and input checks, the tests
 * start real child processes, so they need both interpreters, the usual shell tools and a Linux
 * /proc. The time-out and cancel tests have the children write their process ids to a file and
 * then watch /proc until those processes are gone. Tests that look for leftover script files count
 * them before and after, and the first count also moves the temporary directory to a private one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "base/async/block_on.hpp"
#include "base/async/test_support.hpp"
#include "nodes/code/code_nodes.hpp"
#include "support/node_runner.hpp"
#include "support/pool_node_runner.hpp"

namespace vantiro::nodes {
namespace {

namespace stdfs = std::filesystem;
using core::Value;
using core::ValueMap;
using testing::inputs_of;
using testing::make_node;
using testing::outcome_json;

// Builds a new node from the JSON config for each call and runs it on a pool. Success and failure
// both come back as text, so a table can hold either in one column.
std::string run(const core::NodeFactory& factory, std::string_view inputs, std::string_view config = "{}") {
    auto node = make_node(factory, inputs_of(config));
    return outcome_json(testing::run_on_pool(*node, inputs_of(inputs)));
}

// The outcome with its run time shown as T.
std::string masked_time(std::string got) {
    // The label is 20 characters long, so p + 20 is where the number starts:
    // `"execution_time_ms":12,` becomes `"execution_time_ms":T,`. This relies on another field
    // following, which supplies the comma. An error text has no such label and passes through
    // unchanged.
    if (auto p = got.find(R"("execution_time_ms":)"); p != std::string::npos) {
        const auto end = got.find(',', p);
        got.replace(p + 20, end - p - 20, "T");
    }
    return got;
}

// Alive means present and not a zombie waiting for its reaper.
bool process_alive(pid_t pid) {
    // The line reads like `42 (name) S 1 ...`, with the state two characters after the closing
    // bracket. The last bracket is searched for because a program name may contain one itself: in
    // `42 (a) b) Z 1` it is at 8 and the state at 10.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable line means that the process is gone and already reaped.
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// A killed process does not vanish at once, so this polls every 10ms for up to about two seconds.
// The final check decides, which also covers an exit during the last sleep.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !process_alive(pid);
}

// A file that does not exist yet gives an empty list, so a caller can poll for it before the child
// has written anything.
std::vector<pid_t> read_pids(const stdfs::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> out;
    pid_t p = 0;
    while (in >> p) out.push_back(p);
    return out;
}

// Script files go to the temporary directory; each test process gets its own
// so that tests running side by side do not count each other's files.
void private_temp_dir() {
    struct Dir {
        // Worked out before the constructor body changes TMPDIR, so the new directory lies inside
        // the original temporary one.
        stdfs::path path = stdfs::temp_directory_path() / ("vantiro_code_tests_" + std::to_string(::getpid()));
        Dir() {
            stdfs::create_directories(path);
            ::setenv("TMPDIR", path.c_str(), 1);
        }
        ~Dir() {
            // The error code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ec;
            stdfs::remove_all(path, ec);
        }
    };
    // Being static, it is built on the first call only and removed at program exit. TMPDIR stays
    // changed for everything that runs after that first call.
    static const Dir dir;
}

// Call it once before running any node: the first call redirects the temporary directory, and the
// count it returns is the baseline for the later comparison.
std::size_t leftover_scripts() {
    private_temp_dir();
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(stdfs::temp_directory_path())) {
        const auto name = e.path().filename().string();
        if (name.starts_with("vantiro_py_") || name.starts_with("vantiro_js_")) ++n;
    }
    return n;
}

TEST(AllowedCommands, RunTimeListNarrowsNeverWidens) {
    struct Case {
        std::vector<std::string> configured;
        std::optional<std::vector<std::string>> runtime;
        std::vector<std::string> expected;
    };
    // The result follows the order of the run-time list and keeps its duplicates: {ls, cat} with
    // {cat, rm, ls} gives {cat, ls}. Names are compared with case. An empty configured list sets
    // no limit, so the run-time list then stands alone.
    const std::vector<Case> cases = {
        {{"ls", "cat"}, std::vector<std::string>{"cat", "rm", "ls"}, {"cat", "ls"}},
        {{"ls"}, std::vector<std::string>{"LS"}, {}},
        {{}, std::vector<std::string>{"rm"}, {"rm"}},
        {{"ls"}, std::nullopt, {"ls"}},
        {{"ls"}, std::vector<std::string>{"ls", "ls"}, {"ls", "ls"}},
    };
    for (const auto& c : cases) {
        // A null pointer means that no run-time list was given, and the configured list applies
        // unchanged.
        EXPECT_EQ(code::effective_allowed_commands(c.configured, c.runtime ? &*c.runtime : nullptr), c.expected);
    }
}

TEST(AllowedCommands, CheckMatchesNameOrFileName) {
    const std::vector<std::string> allowed = {"ls", "cat"};
    EXPECT_TRUE(code::check_allowed_command("ls", allowed).has_value());
    EXPECT_TRUE(code::check_allowed_command("/bin/ls", allowed).has_value());
    // Case counts here too, and the error lists the allowed names in their given order.
    auto refused = code::check_allowed_command("LS", allowed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "node execution failed: command 'LS' is not in the allowed commands list: [ls, cat]");
}

TEST(CodeValidation, ChecksPerLanguage) {
    const auto factory = make_code_validation_factory();
    struct Case {
        const char* inputs;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"code":"","language":"rust"})", R"({"errors":[],"language":"rust","valid":true,"warnings":[]})"},
        {R"({"code":"","language":"toml"})", R"({"errors":[],"language":"toml","valid":true,"warnings":[]})"},
        {R"x({"code":")","language":"js"})x",
         R"({"errors":[{"column":1,"line":1,"message":"Unexpected closing parenthesis ')'"}],"language":"js","valid":false,"warnings":[]})"},
        {R"({"code":"(]","language":"rs"})",
         R"({"errors":[{"column":1,"line":1,"message":"Mismatched bracket: expected closing for '(', got ']'"}],"language":"rs","valid":false,"warnings":[]})"},
        {R"({"code":"{\n[","language":"javascript"})",
         R"({"errors":[{"column":1,"line":2,"message":"Unclosed bracket '['"},{"column":1,"line":1,"message":"Unclosed bracket '{'"}],"language":"javascript","valid":false,"warnings":[]})"},
        {R"({"code":"// it's\n","language":"js"})",
         R"({"errors":[{"column":1,"line":2,"message":"Unclosed string literal"}],"language":"js","valid":false,"warnings":[]})"},
        {R"x({"code":"'a\\'b' ('x)')","language":"js"})x", R"({"errors":[],"language":"js","valid":true,"warnings":[]})"},
        {R"({"code":"if x:\n\ta\n\n    b\n","language":"py"})",
         R"({"errors":[],"language":"py","valid":true,"warnings":[{"column":1,"line":4,"message":"Mixed tabs and spaces in indentation"}]})"},
        {R"({"code":"","language":"json"})",
         R"({"errors":[{"column":0,"line":1,"message":"EOF while parsing a value at line 1 column 0"}],"language":"json","valid":false,"warnings":[]})"},
        {R"({"code":" {} ","language":"json"})", R"({"errors":[],"language":"json","valid":true,"warnings":[]})"},
        {R"({"code":"a: 1\n---\nb: 2\n","language":"yml"})",
         R"({"errors":[{"column":1,"line":1,"message":"deserializing from YAML containing more than one document is not supported"}],"language":"yml","valid":false,"warnings":[]})"},
        {R"({"code":"a: [1, 2]\n","language":"yaml"})", R"({"errors":[],"language":"yaml","valid":true,"warnings":[]})"},
        {R"({"code":"x","language":"Python"})",
         "invalid input 'language': expected rust, python, javascript, json, yaml, or toml, got Python"},
        {R"({"language":"json"})", "missing required input: code"},
        {R"({"code":"x"})", "missing required input: language"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(*factory, c.inputs), c.expected) << c.inputs;

    // Errors carry the reader's position: a TOML error on line 3.
    auto toml = run(*factory, R"({"code":"a = 1\nb = 2\n= 3\n","language":"toml"})");
    EXPECT_NE(toml.find(R"("line":3)"), std::string::npos) << toml;
    // Two hundred unclosed brackets must still give an ordinary invalid result, so deep nesting
    // may not bring the reader down.
    auto deep = run(*factory, std::string(R"({"code":")") + std::string(200, '[') + R"(","language":"yaml"})");
    EXPECT_NE(deep.find(R"("valid":false)"), std::string::npos) << deep;
}

TEST(PythonCode, InputErrorsAreExact) {
    const auto factory = make_python_code_factory();
    struct Case {
        const char* inputs;
        const char* expected;
    };
    // A code value of the wrong type is reported as missing, whereas a wrong output_vars or inputs
    // is reported as invalid together with what was received. Zero and negative time-outs are
    // refused and do not fall back to a default.
    const Case cases[] = {
        {R"({"output_vars":["x"]})", "missing required input: code"},
        {R"({"code":5,"output_vars":["x"]})", "missing required input: code"},
        {R"({"code":"x=1"})", "missing required input: output_vars"},
        {R"({"code":"x=1","output_vars":"x"})", R"(invalid input 'output_vars': expected array of strings, got String("x"))"},
        {R"({"code":"x=1","output_vars":[1,2]})",
         "invalid input 'output_vars': expected non-empty array of strings, got empty or non-string array"},
        {R"({"code":"x=1","output_vars":["x"],"inputs":[1,2]})", "invalid input 'inputs': expected object, got [1,2]"},
        {R"({"code":"x=1","output_vars":["x"],"timeout_seconds":0})",
         "invalid input 'timeout_seconds': expected positive integer, got 0"},
        {R"({"code":"x=1","output_vars":["x"],"timeout_seconds":-5})",
         "invalid input 'timeout_seconds': expected positive integer, got -5"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(*factory, c.inputs), c.expected) << c.inputs;
}

TEST(PythonCode, RunsWithInputsOutputsAndImportRules) {
    const auto factory = make_python_code_factory();
    // Taken before any script runs, so the nodes already write to the private directory and the
    // count at the end can be compared with this one.
    const std::size_t scripts_before = leftover_scripts();
    struct Case {
        const char* inputs;
        const char* config;
        const char* expected;
    };
    // In the first case the non-string 7 is skipped, a set is given as its text because JSON has
    // no such type, an unknown name becomes null and the trailing newlines of stdout are trimmed.
    // An early exit(0) is still a success, but with no outputs and stdout left untrimmed. Allowing
    // `os` does not allow `os.path`. NaN is not valid JSON, so that output fails to parse.
    const Case cases[] = {
        {R"({"code":"import json\nprint('hello')\nprint()\ny = x * 2\ns = {1}","inputs":{"x":21},"output_vars":["x","y",7,"s","missing"]})",
         "{}", R"({"execution_time_ms":T,"outputs":{"missing":null,"s":"{1}","x":21,"y":42},"stderr":"","stdout":"hello"})"},
        {R"({"code":"import os.path","output_vars":["x"]})", R"({"allowed_imports":["os","json"]})",
         "node execution failed: Python execution failed (exit code: 1): "},
        {R"({"code":"import mylib","output_vars":["x"],"allowed_imports":["os"]})", "{}",
         "node execution failed: Python execution failed (exit code: 1): "},
        {R"({"code":"import _json\nx = 1","output_vars":["x"]})", R"({"allowed_imports":[]})",
         R"({"execution_time_ms":T,"outputs":{"x":1},"stderr":"","stdout":""})"},
        {R"x({"code":"print('early')\nexit(0)","output_vars":["x"]})x", "{}",
         R"({"execution_time_ms":T,"outputs":{},"stderr":"","stdout":"early\n"})"},
        {R"x({"code":"x = float('nan')","output_vars":["x"]})x", "{}",
         "node execution failed: failed to parse Python output JSON: "},
    };
    for (const auto& c : cases) {
        const std::string got = masked_time(run(*factory, c.inputs, c.config));
        const std::string expected = c.expected;
        // An execution or parse failure carries further details after this text, so only its start
        // is compared; successes must match in full.
        if (expected.starts_with("node execution failed")) {
            EXPECT_TRUE(got.starts_with(expected)) << got;
        } else {
            EXPECT_EQ(got, expected) << c.inputs;
        }
    }
    auto refused = run(*factory, R"({"code":"import os.path","output_vars":["x"]})", R"({"allowed_imports":["os"]})");
    EXPECT_NE(refused.find("ImportError: Import of 'os.path' is not allowed"), std::string::npos) << refused;
    // Holds after the failed runs as well as the successful ones: each script file has to be
    // removed on both paths.
    EXPECT_EQ(leftover_scripts(), scripts_before);
}

// Puts a made-up key into this process's own environment, which a child would inherit by default,
// and takes it out again so that later tests run without it.
class Credentials : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("VANTIRO_FAKE_API_KEY", "sk-test-0123456789", 1); }
    void TearDown() override { ::unsetenv("VANTIRO_FAKE_API_KEY"); }
};

TEST_F(Credentials, EngineEnvironmentIsInvisibleToEveryChild) {
    // Reads the environment block the interpreter was started with, not a copy the script could
    // have changed. Finding PATH shows that the block was really read, so the absence of the key
    // means something.
    auto py = run(*make_python_code_factory(),
                  R"({"code":"env = open('/proc/self/environ').read()\nleak = 'sk-test' in env\nhas_path = 'PATH=' in env","output_vars":["leak","has_path"]})");
    EXPECT_NE(py.find(R"("outputs":{"has_path":true,"leak":false})"), std::string::npos) << py;
    auto js = run(*make_js_code_factory(),
                  R"({"code":"leak = process.env.VANTIRO_FAKE_API_KEY === undefined ? 'none' : 'seen'","output_vars":["leak"]})");
    EXPECT_NE(js.find(R"("outputs":{"leak":"none"})"), std::string::npos) << js;
    // Only text values in `env` are passed on: A arrives and the number B is dropped. The newline
    // is searched for in escaped form because the outcome is JSON text.
    auto sub = run(*make_subprocess_factory(), R"({"command":"env","args":[],"env":{"A":"1","B":2}})",
                   R"({"allowed_commands":["env"]})");
    EXPECT_EQ(sub.find("sk-test"), std::string::npos) << sub;
    EXPECT_NE(sub.find("A=1\\n"), std::string::npos) << sub;
    EXPECT_EQ(sub.find("B="), std::string::npos) << sub;
}

// Each part starts a child that would run for a minute or longer and lets the limit end it.
// Checking the recorded ids afterwards tells a kill of the whole group from a kill of the direct
// child alone.
TEST(ChildTimeOut, KillsTheWholeGroupIncludingForkedChildren) {
    const stdfs::path pids = stdfs::temp_directory_path() / ("vantiro_code_pids_" + std::to_string(::getpid()));
    // A file left from an earlier run would bring in stale ids, so it is removed first.
    stdfs::remove(pids);
    const std::size_t scripts_before = leftover_scripts();
    // The shell forks a background sleeper, records both pids and waits.
    const std::string shell = "sleep 60 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; wait";
    auto sub = run(*make_subprocess_factory(),
                   R"({"command":"sh","args":["-c",")" + shell + R"("],"timeout_seconds":1})",
                   R"({"allowed_commands":["sh"]})");
    // For the subprocess node a time-out is a normal outcome with exit code -1 and timed_out set;
    // the Python and JavaScript nodes below report it as an error.
    EXPECT_NE(sub.find(R"("exit_code":-1)"), std::string::npos) << sub;
    EXPECT_NE(sub.find(R"("stderr":"","stdout":"","timed_out":true)"), std::string::npos) << sub;
    auto started = read_pids(pids);
    // One id is the background sleeper, the other the shell itself.
    ASSERT_EQ(started.size(), 2U);
    for (pid_t p : started) EXPECT_TRUE(gone_soon(p)) << p;

    // Python: the import rules are no boundary (posix is not blocked); the
    // child it forks dies with it. The limit leaves the interpreter time to
    // start and write the pid on a loaded machine.
    stdfs::remove(pids);
    const std::string code = "import posix, time\nchild = posix.fork()\nif child == 0:\n    time.sleep(60)\n"
                             "open('" + pids.string() + "', 'w').write(str(child))\ntime.sleep(60)";
    // The code holds newlines, so it is turned into a JSON string before it is placed in the
    // inputs.
    auto py = run(*make_python_code_factory(),
                  R"({"output_vars":["x"],"timeout_seconds":3,"allowed_imports":["posix"],"code":)" +
                      base::json::to_json(Value(code)) + "}");
    EXPECT_EQ(py, "node execution timed out after 3s");
    started = read_pids(pids);
    // Only the parent branch gets to write before the limit, and it records the forked child's id;
    // the interpreter's own id is not in the file.
    ASSERT_EQ(started.size(), 1U);
    EXPECT_TRUE(gone_soon(started[0]));

    // The pending timer keeps the interpreter alive after the script body has finished, so the
    // limit has to end an idle process. The message shows 1500ms as 1.5s.
    auto js = run(*make_js_code_factory(), R"({"code":"setTimeout(() => {}, 60000); x = 1","output_vars":["x"],"timeout_ms":1500})");
    EXPECT_EQ(js, "node execution timed out after 1.5s");
    // This script never yields, so nothing inside it could enforce the limit. The limit comes from
    // the config here, as the inputs give none.
    auto spin = run(*make_js_code_factory(), R"({"code":"for(;;){}","output_vars":["x"]})", R"({"timeout_ms":300})");
    EXPECT_EQ(spin, "node execution timed out after 300ms");
    EXPECT_EQ(leftover_scripts(), scripts_before);
    stdfs::remove(pids);
}

TEST(ChildCancel, CancellingTheRunKillsTheWholeGroup) {
    const stdfs::path pids = stdfs::temp_directory_path() / ("vantiro_code_cancel_" + std::to_string(::getpid()));
    stdfs::remove(pids);
    const std::string shell = "sleep 60 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; wait";
    auto node = make_node(*make_subprocess_factory(), inputs_of(R"({"allowed_commands":["sh"]})"));
    core::ExecutionContext ctx;
    ctx.cancellation = async::CancellationToken();
    std::thread canceller([&] {
        // Cancelling before both processes exist would prove nothing, so this waits for both ids.
        // After about five seconds it cancels anyway, which keeps a failed start from blocking the
        // test.
        for (int i = 0; i < 500 && read_pids(pids).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ctx.cancellation.cancel();
    });
    static const auto rt = async::testing::make_runtime(2);
    const auto began = std::chrono::steady_clock::now();
    auto r = async::block_on(*rt, node->execute(inputs_of(R"({"command":"sh","args":["-c",")" + shell + R"("]})"), ctx));
    // The thread uses `ctx` and `pids` by reference, so it must be joined before either goes out
    // of scope.
    canceller.join();
    // Twenty seconds is well under the sleeper's sixty, so a run that ends in time was ended by
    // the cancel and not by the command finishing.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    ASSERT_FALSE(r);
    // A cancelled run is an error of its own kind, unlike the time-out of the same node, which
    // returns an outcome.
    EXPECT_EQ(r.error().to_string(), core::NodeError::cancelled().to_string());
    const auto started = read_pids(pids);
    ASSERT_EQ(started.size(), 2U);
    for (pid_t p : started) EXPECT_TRUE(gone_soon(p)) << p;
    stdfs::remove(pids);
}

TEST(JsCode, GlobalsConsoleAndFailures) {
    const auto factory = make_js_code_factory();
    struct Case {
        const char* inputs;
        const char* config;
        const char* expected;  // outputs and console text, or the error's start
    };
    // An undeclared assignment becomes a global and can be returned, while a `let` variable cannot
    // and comes back as null. console.warn is captured with a prefix and console.info is not
    // captured at all. A console_capture that is not a boolean is ignored, so the config's false
    // holds. NaN turns into null here, where the Python node fails. Scripts have no `require`.
    const Case cases[] = {
        {R"x({"code":"result = x + 1; let local = 2; console.log('a', 1); console.warn('b'); console.info('c')","inputs":{"x":41},"output_vars":["result","local"]})x",
         "{}", R"("console_output":"a 1\n[WARN] b","execution_time_ms":T,"outputs":{"local":null,"result":42})"},
        {R"({"code":"console.log('hidden'); y = NaN","output_vars":["y"],"console_capture":"no"})",
         R"({"console_capture":false})", R"("console_output":"","execution_time_ms":T,"outputs":{"y":null})"},
        {R"x({"code":"process.exit(0)","output_vars":["x"]})x", "{}",
         R"("console_output":"","execution_time_ms":T,"outputs":{})"},
        {R"x({"code":"throw new Error('boom')","output_vars":["x"]})x", "{}",
         "node execution failed: JavaScript execution failed (exit code: 1): JavaScript execution error: boom\n"},
        {R"({"code":"x = typeof require","output_vars":["x"],"timeout_ms":0})", "{}",
         "invalid input 'timeout_ms': expected positive integer, got 0"},
        {R"({"code":"x = typeof require","output_vars":["x"]})", "{}",
         R"("console_output":"","execution_time_ms":T,"outputs":{"x":"undefined"})"},
    };
    for (const auto& c : cases) {
        const std::string got = masked_time(run(*factory, c.inputs, c.config));
        // The expected text is only part of the outcome, so this searches for it and does not
        // compare the whole.
        EXPECT_NE(got.find(c.expected), std::string::npos) << got;
    }
}

TEST(Subprocess, InputsWhitelistAndResults) {
    const auto factory = make_subprocess_factory();
    struct Case {
        const char* inputs;
        const char* config;
        const char* expected;  // the whole outcome with the run time as T
    };
    // A run-time list can only narrow the configured one, so "rm" is refused with [cat] left over.
    // The number 3 in `args` is skipped, giving "a b". With no stdin_data the child reads an empty
    // input, so `wc -c` prints 0 and does not wait. A child ended by signal 9 reports 128 + 9 =
    // 137. Output over 16777216 bytes is an error, not a shortened result. A missing working
    // directory gives the same spawn error as a missing program.
    const Case cases[] = {
        {R"({"command":"rm","args":[],"allowed_commands":["cat","rm"]})", R"({"allowed_commands":["ls","cat"]})",
         "node execution failed: command 'rm' is not in the allowed commands list: [cat]"},
        {R"({"command":"ls","args":[]})", "{}",
         "invalid input 'allowed_commands': expected non-empty array of allowed command names, got empty list"},
        {R"({"command":"ls","args":[],"allowed_commands":"ls"})", "{}",
         R"(invalid input 'allowed_commands': expected array of strings, got String("ls"))"},
        {R"({"command":"ls"})", R"({"allowed_commands":["ls"]})", "missing required input: args"},
        {R"({"args":[]})", R"({"allowed_commands":["ls"]})", "missing required input: command"},
        {R"({"command":"ls","args":{}})", R"({"allowed_commands":["ls"]})",
         "invalid input 'args': expected array of strings, got Object({})"},
        {R"({"command":"sh","args":["-c","echo out; echo err >&2; exit 2"]})", R"({"allowed_commands":["sh"]})",
         R"({"execution_time_ms":T,"exit_code":2,"stderr":"err\n","stdout":"out\n","timed_out":false})"},
        {R"({"command":"/bin/echo","args":["-n","a",3,"b"],"capture_stderr":false})", R"({"allowed_commands":["echo"]})",
         R"({"execution_time_ms":T,"exit_code":0,"stderr":"","stdout":"a b","timed_out":false})"},
        {R"({"command":"sh","args":["-c","echo x >&2; wc -c"]})", R"({"allowed_commands":["sh"],"capture_stderr":false})",
         R"({"execution_time_ms":T,"exit_code":0,"stderr":"","stdout":"0\n","timed_out":false})"},
        {R"({"command":"pwd","args":[],"working_dir":"/"})", R"({"allowed_commands":["pwd"]})",
         R"({"execution_time_ms":T,"exit_code":0,"stderr":"","stdout":"/\n","timed_out":false})"},
        {R"({"command":"pwd","args":[],"working_dir":"/no/such/dir"})", R"({"allowed_commands":["pwd"]})",
         "node execution failed: failed to spawn command 'pwd': No such file or directory"},
        {R"({"command":"no-such-program-here","args":[]})", R"({"allowed_commands":["no-such-program-here"]})",
         "node execution failed: failed to spawn command 'no-such-program-here': No such file or directory"},
        {R"({"command":"sh","args":["-c","kill -9 $$"]})", R"({"allowed_commands":["sh"]})",
         R"({"execution_time_ms":T,"exit_code":137,"stderr":"","stdout":"","timed_out":false})"},
        {R"({"command":"head","args":["-c","20000000","/dev/zero"]})", R"({"allowed_commands":["head"]})",
         "resource limit exceeded: stdout (limit: 16777216 bytes)"},
        {R"({"command":"sh","args":["-c","echo hi"],"timeout_seconds":-1})", R"({"allowed_commands":["sh"]})",
         "invalid input 'timeout_seconds': expected positive integer, got -1"},
    };
    for (const auto& c : cases) {
        const std::string got = masked_time(run(*factory, c.inputs, c.config));
        EXPECT_EQ(got, c.expected) << c.inputs;
    }
}

// `cat` writes while it reads, so a node that sent all the input before reading any output would
// block: both sides would wait on full buffers.
TEST(Subprocess, LargeInputAndLargeOutputProgressTogether) {
    // 8 MiB through cat: far more than any pipe or socket buffer both ways.
    std::string data(8U << 20, 'x');
    for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = '\n';
    ValueMap in;
    in.insert_or_assign(std::string_view("command"), Value(std::string_view("cat")));
    in.insert_or_assign(std::string_view("args"), Value(core::ValueArray{}));
    in.insert_or_assign(std::string_view("stdin_data"), Value(data));
    // Turns such a standstill into a timed_out result that the check below catches, instead of a
    // test that hangs.
    in.insert_or_assign(std::string_view("timeout_seconds"), Value(std::int64_t{20}));
    auto node = make_node(*make_subprocess_factory(), inputs_of(R"({"allowed_commands":["cat"]})"));
    auto r = testing::run_on_pool(*node, std::move(in));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->find("timed_out")->as_bool());
    // Comparing the whole text also catches bytes lost or reordered between the chunks.
    EXPECT_EQ(r->find("stdout")->as_string(), data);
}

// Pins the number of declared inputs and outputs of each node, so adding or removing one means
// changing this table as well.
TEST(CodeNodes, RegisteredWithTheirMetadata) {
    struct Case {
        std::unique_ptr<core::NodeFactory> factory;
        const char* type;
        std::size_t inputs, outputs;
    };
    Case cases[] = {{make_python_code_factory(), "EmbeddedPythonNode", 5, 4},
                    {make_js_code_factory(), "EmbeddedJSNode", 5, 3},
                    {make_subprocess_factory(), "SubprocessNode", 8, 5},
                    {make_code_validation_factory(), "CodeValidationNode", 2, 4}};
    for (const auto& c : cases) {
        const auto& m = c.factory->metadata();
        EXPECT_EQ(m.type_name, c.type);
        EXPECT_EQ(m.category, "code");
        EXPECT_EQ(m.inputs.size(), c.inputs);
        EXPECT_EQ(m.outputs.size(), c.outputs);
        // No input declares a default in its metadata, so what a node does when one is left out
        // has to be learned from its behaviour.
        for (const auto& p : m.inputs) EXPECT_FALSE(p.default_value.has_value()) << c.type << " " << p.name.view();
        // Neither an unknown key nor a timeout_ms of the wrong type stops a node from being built,
        // in contrast to the checks made on inputs at run time.
        auto node = make_node(*c.factory, inputs_of(R"({"unknown":1,"timeout_ms":2.5})"));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type_name(), c.type);
    }
}

}  // namespace
}  // namespace vantiro::nodes
