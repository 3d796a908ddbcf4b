// The run record PREFIX.run.json: what was run, on which inputs (name, size,
// SHA-256), with which parameters as the program understood them, when, how
// it ended (exit status and the message of a stop), the records read, used
// and skipped, the warnings by kind, and the files written.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "run/state.h"

namespace qvx {

// Notes in plain words for the run record and the report: what a count of
// warnings means for the results, and what the MOI family and its mean are.
std::vector<std::string> run_notes(const RunView& st, Engine engine, long climbs_at_cap, bool parameters_read);
// The time now in UTC, as run records write it (ISO 8601).
std::string utc_time_now();

class RunRecord : public RunObserver {
public:
    // Takes the fingerprints of the input files. An interrupt while they are
    // taken leaves them unknown; the caller sees it by pending_interrupt().
    RunRecord(const RunOptions& options, std::vector<std::string> arguments);

    void parameters_read(const RunView&) override { parameters_read_ = true; }
    void replicate_started(const RunView&, int replicate) override { replicate_ = replicate; }
    void data_line(const RunView& st, long long line, const int* fields, const int* codes, const char* reason) override;
    void climb_cap(const RunView&) override { ++warnings_["climb_pass_cap"]; }

    // Every text the run prints (Output's tap): warnings are counted and the
    // last line on the screen kept, which is the message of a stop.
    void text(Output::Stream stream, const std::string& text);

    // Writes the record to `path` under a temporary name renamed into place;
    // `outputs` are the other files written. `status` is the exit status, or
    // kRunning for the record written before the run starts, whose "status"
    // says "running". `stop_message` replaces the last screen line as the
    // message of a stop when it is not empty. Returns 0, or the system's
    // error number when the record cannot be written.
    static constexpr int kRunning = -1;
    int write(const State& st, int status, const std::string& path, std::vector<std::string> outputs,
              const std::string& stop_message = "") const;

private:
    struct Input {
        std::string role, path;
        bool present = false;
        std::uintmax_t size = 0;
        std::string sha256;
    };

    RunOptions options_;
    std::vector<std::string> arguments_;
    std::string start_time_;
    std::chrono::steady_clock::time_point start_;
    std::vector<Input> inputs_;
    bool parameters_read_ = false;
    int replicate_ = 0;
    long long read_ = 0, used_ = 0, skipped_ = 0;
    std::map<std::string, long long> warnings_;
    std::string last_screen_line_;
};

}  // namespace qvx
