// The wrapper scripts of the Python and JavaScript nodes and the command
// allow-list of the subprocess node.
#include <filesystem>

#include <fmt/format.h>

#include "base/text/encoding.hpp"
#include "nodes/code/code_nodes.hpp"

namespace vantiro::nodes::code {

// The generated import hook compares these with the part of a module name before the first dot, so
// "urllib" also covers "urllib.parse". The hook looks here before it looks at the allowed names,
// so a module on both lists is refused.
const std::vector<std::string_view> kBlockedPythonModules = {
    "os",     "sys",       "subprocess", "socket",    "requests", "urllib",      "shutil",
    "glob",   "pathlib",   "importlib",  "ctypes",    "signal",   "multiprocessing", "threading",
    "http",   "ftplib",    "smtplib",    "telnetlib", "xmlrpc",   "pickle",      "shelve",
    "marshal", "code",     "codeop",     "compile",   "compileall", "py_compile"};

// build_python_wrapper does not read this list: it embeds whichever allowed names its caller
// passes in.
const std::vector<std::string_view> kDefaultAllowedImports = {
    "json",   "math",     "datetime", "time",      "re",         "collections", "itertools", "functools",
    "string", "typing",   "hashlib",  "base64",    "decimal",    "fractions",   "statistics", "operator",
    "copy",   "enum",     "dataclasses", "textwrap", "unicodedata", "pprint"};

namespace {

// A single-quoted literal that reads back as exactly `name` in Python and
// JavaScript alike.
void append_literal(std::string& out, std::string_view name) {
    out += '\'';
    for (char c : name) {
        switch (c) {
            // Without this, a name ending in a backslash would escape the closing quote and the
            // literal would run on into the script text after it.
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            // Neither language accepts a raw line break inside a single-quoted literal, so both
            // line-break characters are written as escapes.
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '\'';
}

// A template because the blocked names are string views while the other lists hold strings. It
// adds no brackets: the caller chooses a set or an array. An empty list gives empty text.
template <class List>
std::string literal_list(const List& names) {
    std::string out;
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        append_literal(out, n);
    }
    return out;
}

// Base64 text holds no quote, backslash or line break, so the wrappers can put it between single
// quotes without append_literal, whatever the user code contains.
std::string base64_of(std::string_view code) {
    return base::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
}

}  // namespace

// The script runs top to bottom: install the import hook, read one JSON object from stdin, run the
// user code, then print the requested variables as JSON between two marker lines. An exception
// before the printing ends the script without markers.
std::string build_python_wrapper(std::string_view code, const std::vector<std::string>& output_vars,
                                 const std::vector<std::string>& allowed_imports) {
    std::string s;
    // These imports must come before the hook is installed: "sys" is itself on the blocked list.
    s += "import sys, json, base64\n\n";
    s += "_blocked = {" + literal_list(kBlockedPythonModules) + "}\n";
    // With no allowed names this becomes {}, which Python reads as an empty dict. The membership
    // test still works and finds nothing, so outermost imports pass only if their name starts with
    // an underscore and is not blocked.
    s += "_allowed = {" + literal_list(allowed_imports) + "}\n";
    // In a script run as main, __builtins__ is the module; elsewhere it can be a plain dict
    // without that attribute. The same test picks where the hook is stored below.
    s += "_original_import = __builtins__.__import__ if hasattr(__builtins__, '__import__') else __import__\n";
    s += "_import_depth = 0\n\n";
    s += "def _restricted_import(name, *args, **kwargs):\n";
    s += "    global _import_depth\n";
    s += "    top_level = name.split('.')[0]\n";
    // Checks apply at depth 0 only, that is, to the import the user code asks for. Imports a
    // module makes while it is loading run at depth 1 or more and pass, or an allowed module could
    // fail on its own dependencies.
    s += "    if _import_depth == 0:\n";
    s += "        if top_level in _blocked:\n";
    s += "            raise ImportError(\"Import of '\" + name + \"' is not allowed\")\n";
    s += "        if not top_level.startswith('_') and top_level not in _allowed:\n";
    s += "            raise ImportError(\"Import of '\" + name + \"' is not allowed\")\n";
    s += "    _import_depth += 1\n";
    s += "    try:\n";
    s += "        return _original_import(name, *args, **kwargs)\n";
    // The depth has to drop even when the import raises. Otherwise user code that catches one
    // ImportError would leave the counter above 0, and later imports would skip the checks.
    s += "    finally:\n";
    s += "        _import_depth -= 1\n\n";
    s += "if hasattr(__builtins__, '__import__'):\n";
    s += "    __builtins__.__import__ = _restricted_import\n";
    s += "else:\n";
    s += "    import builtins\n";
    s += "    builtins.__import__ = _restricted_import\n\n";
    s += "_input_data = json.loads(sys.stdin.read())\n";
    s += "_locals = dict(_input_data)\n";
    s += "_user_code = base64.b64decode('" + base64_of(code) + "').decode('utf-8')\n";
    // The empty globals keep the wrapper's own names out of the user code. Top-level assignments
    // land in _locals, which also holds the inputs, so an input the code leaves alone can be
    // requested as an output.
    s += "exec(_user_code, {}, _locals)\n";
    s += "_output_vars = [" + literal_list(output_vars) + "]\n";
    // A requested variable that was never set comes out as None, and so as JSON null, instead of
    // raising.
    s += "_result = {k: _locals.get(k) for k in _output_vars}\n";
    // The leading line break puts the marker on its own line even when the user code printed text
    // without ending the line.
    s += "sys.stdout.write('\\n__VANTIRO_OUTPUT_START__\\n')\n";
    // default=str turns values JSON has no form for into their text: Decimal('1.5') is written as
    // "1.5".
    s += "sys.stdout.write(json.dumps(_result, default=str))\n";
    s += "sys.stdout.write('\\n__VANTIRO_OUTPUT_END__\\n')\n";
    return s;
}

// The script collects stdin and does all its work in the 'end' handler: inputs become globals, the
// user code runs, and the outputs are read back from the globals. `console_capture` decides
// whether console calls are gathered into console_output or keep their normal behaviour.
std::string build_js_wrapper(std::string_view code, const std::vector<std::string>& output_vars, bool console_capture) {
    std::string s;
    s += "\"use strict\";\n\n";
    s += "// Remove dangerous globals\n";
    s += "delete globalThis.require;\n";
    s += "if (typeof process !== 'undefined') {\n";
    s += "    // Remove only explicitly dangerous methods; keep internals intact\n";
    s += "    const _dangerous = ['binding', 'dlopen', 'chdir', 'umask', 'kill',\n";
    s += "                        'setuid', 'setgid', 'seteuid', 'setegid',\n";
    s += "                        'setgroups', 'initgroups', 'disconnect'];\n";
    s += "    for (const k of _dangerous) {\n";
    // In strict mode, deleting a property that cannot be removed throws, so each deletion has its
    // own try and one refusal does not stop the rest.
    s += "        try { delete process[k]; } catch(e) {}\n";
    s += "    }\n";
    s += "}\n\n";
    // Declared with or without capture because the output object always joins it; without capture
    // console_output is an empty string.
    s += "const _console_lines = [];\n";
    if (console_capture) {
        s += "const _origLog = console.log;\n";
        s += "const _origWarn = console.warn;\n";
        s += "const _origError = console.error;\n";
        s += "console.log = (...args) => { _console_lines.push(args.map(String).join(' ')); };\n";
        s += "console.warn = (...args) => { _console_lines.push('[WARN] ' + args.map(String).join(' ')); };\n";
        s += "console.error = (...args) => { _console_lines.push('[ERROR] ' + args.map(String).join(' ')); };\n";
    }
    s += "\n// Read input from stdin\n";
    s += "const _chunks = [];\n";
    // Decoding in the stream keeps a multi-byte character whole when it is split across two
    // chunks.
    s += "process.stdin.setEncoding('utf8');\n";
    s += "process.stdin.on('data', (chunk) => _chunks.push(chunk));\n";
    s += "process.stdin.on('end', () => {\n";
    s += "    try {\n";
    s += "        const _inputData = JSON.parse(_chunks.join(''));\n\n";
    s += "        // Assign inputs as global variables\n";
    s += "        for (const [k, v] of Object.entries(_inputData)) {\n";
    s += "            globalThis[k] = v;\n";
    s += "        }\n\n";
    s += "        // Decode and execute user code\n";
    s += "        const _userCode = Buffer.from('" + base64_of(code) + "', 'base64').toString('utf-8');\n";
    // A function built this way sees only global scope and does not inherit strict mode. A bare `x
    // = 1` therefore creates globalThis.x, which the extraction below finds, while names declared
    // with var, let or const stay local and come out as null.
    s += "        const _fn = new Function(_userCode);\n";
    s += "        _fn.call(globalThis);\n\n";
    s += "        // Extract output vars\n";
    s += "        const _outputVars = [" + literal_list(output_vars) + "];\n";
    s += "        const _result = {};\n";
    s += "        for (const name of _outputVars) {\n";
    // JSON.stringify drops undefined members, so null is put in their place to keep each requested
    // key. Values such as 0, false and '' pass unchanged.
    s += "            _result[name] = globalThis[name] !== undefined ? globalThis[name] : null;\n";
    s += "        }\n\n";
    s += "        // Write output with markers\n";
    s += "        process.stdout.write('\\n__VANTIRO_JS_OUTPUT_START__\\n');\n";
    s += "        process.stdout.write(JSON.stringify({\n";
    s += "            outputs: _result,\n";
    s += "            console_output: _console_lines.join('\\n')\n";
    s += "        }));\n";
    s += "        process.stdout.write('\\n__VANTIRO_JS_OUTPUT_END__\\n');\n";
    s += "    } catch(e) {\n";
    s += "        process.stderr.write('JavaScript execution error: ' + e.message + '\\n');\n";
    s += "        if (e.stack) process.stderr.write(e.stack + '\\n');\n";
    s += "        process.exit(1);\n";
    s += "    }\n";
    s += "});\n";
    return s;
}

// Without a runtime list the configured one applies, and with an empty configured list the runtime
// one applies in full. Otherwise the result is the overlap in runtime order: configured {ls, cat}
// with runtime {cat, rm} gives {cat}. A runtime list that is present but empty gives an empty
// result.
std::vector<std::string> effective_allowed_commands(const std::vector<std::string>& configured,
                                                    const std::vector<std::string>* runtime) {
    if (runtime == nullptr) return configured;
    if (configured.empty()) return *runtime;
    std::vector<std::string> out;
    for (const auto& name : *runtime) {
        for (const auto& c : configured) {
            if (c == name) {
                out.push_back(name);
                // Stops at the first match, so a name repeated in the configured list is not added
                // twice.
                break;
            }
        }
    }
    return out;
}

// Compares the command as written first, then its last path component: "/usr/bin/ls" matches an
// entry "ls". Entries are not shortened in turn, so "ls" does not match an entry "/usr/bin/ls". An
// empty list refuses every command.
NodeOutcome<base::Unit> check_allowed_command(std::string_view command, const std::vector<std::string>& allowed) {
    for (const auto& a : allowed) {
        if (a == command) return base::Unit{};
    }
    const std::string file_name = std::filesystem::path(std::string(command)).filename().string();
    // The file name is empty for text ending in a separator, and equal to the command when there
    // is no directory part, a case the first loop has already covered.
    if (!file_name.empty() && file_name != command) {
        for (const auto& a : allowed) {
            if (a == file_name) return base::Unit{};
        }
    }
    return base::unexpected(NodeError::execution_failed(
        fmt::format("command '{}' is not in the allowed commands list: [{}]", command, fmt::join(allowed, ", "))));
}

}  // namespace vantiro::nodes::code
