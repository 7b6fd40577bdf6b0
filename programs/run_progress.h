// The status line of a long run: one line on standard error, rewritten in
// place a few times a second with the stage of the run and the time spent,
// and cleared before the results are printed. It appears only when standard
// error is a terminal and the run has lasted a few seconds; otherwise nothing
// is written, and standard output is never touched.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace skolvar {

class Progress {
public:
    explicit Progress(const char* program);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The stage shown from now on; callable from any thread.
    void stage(std::string text);
    // Removes the line for good; call it before printing the results.
    void clear();

private:
    void tick();
    void draw(const std::string& line);

    std::string program_;
    std::string stage_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool shown_ = false;
    std::thread ticker_;
};

}  // namespace skolvar
