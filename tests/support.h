// Shared test helpers: a model state whose output is captured, a scratch
// folder a run's files are kept in, file writing, and running the built
// program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "run/state.h"

namespace qvx::test {

// A state with both output streams captured in strings. The results file
// counts as open, as after a successful start-up.
struct Captured {
    std::unique_ptr<State> st = std::make_unique<State>();
    std::string screen;
    std::string file;
    Captured() {
        st->out.capture(&screen, &file);
        st->out.open_results("QVXoutput.txt");
    }
    State& operator*() { return *st; }
    State* operator->() { return st.get(); }
    void clear() {
        screen.clear();
        file.clear();
    }
};

// Calls fn on every element of a table of any number of dimensions.
template <typename T, typename Fn>
void for_each_entry(T& table, Fn&& fn) {
    if constexpr (std::is_array_v<T>) {
        for (auto& row : table) for_each_entry(row, fn);
    } else {
        fn(table);
    }
}

// Runs `fn` and reports whether it ended with a fatal stop.
template <typename Fn>
bool stops(Fn&& fn) {
    try {
        fn();
    } catch (const FatalStop&) {
        return true;
    }
    return false;
}

// A fresh temporary folder that is not the working directory, removed
// afterwards; `folder / "name"` gives the path of a file in it as text.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char templ[] = "/tmp/quorvex-test-XXXXXX";
        char* made = mkdtemp(templ);
        if (made == nullptr) std::abort();
        path = made;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// Points a run's options at the input and results files in `dir`, as
// `quorvex FOLDER` does: the files are opened there, and messages name them
// by their bare names, as a run inside the folder prints them.
inline void use_folder(RunOptions& o, const TempFolder& dir) {
    o.folder = dir.path.string() + "/";
    o.params_file = dir / "QVXparameters.txt";
    o.data_file = dir / "QVXdatafile.txt";
    o.results_file = dir / "QVXoutput.txt";
}

inline void use_folder(State& st, const TempFolder& dir) { use_folder(st.setup().options, dir); }

inline void write_file(const std::filesystem::path& name, const std::string& content) {
    std::ofstream out(name, std::ios::binary);
    out << content;
}

inline std::string read_file(const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The last line of a text ("" for none).
inline std::string last_line(const std::string& text) {
    const std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? std::string() : lines.back();
}

// `text` written `times` times over.
inline std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// A parameter file from its thirteen values, one per line.
inline std::string parameter_file(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& v : values) text += v + "\n";
    return text;
}

// xmllint's verdict on a file: "" if it is well-formed XML, else its
// messages (a missing xmllint is a failure too: CI installs libxml2-utils).
inline std::string xml_errors(const std::filesystem::path& file) {
    std::filesystem::path log = file.string() + ".xmllint";
    std::string command = "xmllint --noout '" + file.string() + "' > '" + log.string() + "' 2>&1";
    int status = std::system(command.c_str());
    std::string text = read_file(log);
    std::filesystem::remove(log);
    if (status != 0 && text.empty()) text = "xmllint failed (is libxml2-utils installed?)";
    return status == 0 ? "" : text;
}

struct RunResult {
    int status = -1;
    std::string screen;
    std::string results;  // QVXoutput.txt after the run ("" if absent)
    std::string error;    // standard error
};

// Runs the built program in directory `dir` and collects its output. The
// program writes nothing to standard error, so anything there (a sanitizer
// report, a crash message) fails the calling test, even on a run that stops
// with the expected status.
inline RunResult run_quorvex(const std::filesystem::path& dir) {
    RunResult r;
    std::string command = "cd '" + dir.string() + "' && '" QVX_BINARY "' > screen.txt 2> error.txt < /dev/null";
    int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.screen = read_file(dir / "screen.txt");
    r.results = read_file(dir / "QVXoutput.txt");
    r.error = read_file(dir / "error.txt");
    std::filesystem::remove(dir / "error.txt");
    EXPECT_EQ(r.error, "") << "the run in " << dir << " wrote to standard error";
    return r;
}

struct CommandResult {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs the built program with `args` in the working directory `cwd`. Its
// streams are kept outside `cwd`, so every file found there afterwards was
// written by the program or was there before.
inline CommandResult run_quorvex_with(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    char templ[] = "/tmp/quorvex-streams-XXXXXX";
    char* made = mkdtemp(templ);
    if (made == nullptr) std::abort();
    const std::filesystem::path streams = made;
    std::string command = "cd '" + cwd.string() + "' && '" QVX_BINARY "'";
    for (const std::string& a : args) command += " '" + a + "'";
    command += " > '" + (streams / "out").string() + "' 2> '" + (streams / "err").string() + "' < /dev/null";
    const int raw = std::system(command.c_str());
    CommandResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(streams / "out");
    r.err = read_file(streams / "err");
    std::error_code ec;
    std::filesystem::remove_all(streams, ec);
    return r;
}

}  // namespace qvx::test
