#include "run_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace skolvar {

namespace {

// Short runs finish before the line would be worth reading.
constexpr auto kQuietStart = std::chrono::seconds(2);
constexpr auto kRedraw = std::chrono::milliseconds(250);

// Columns of the terminal on standard error; a line that wrapped could no
// longer be rewritten in place.
std::size_t terminal_columns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col;
    return 80;
}

}  // namespace

Progress::Progress(const char* program) : program_(program), start_(std::chrono::steady_clock::now()) {
    // The line is a courtesy: a run whose limits leave no room for one more
    // thread goes on without it.
    if (isatty(STDERR_FILENO)) {
        try {
            ticker_ = std::thread([this] { tick(); });
        } catch (const std::system_error&) {
        }
    }
}

Progress::~Progress() { clear(); }

void Progress::stage(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    stage_ = std::move(text);
}

void Progress::clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        stop_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

void Progress::draw(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void Progress::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, kRedraw, [this] { return stop_; })) {
        const auto spent = std::chrono::steady_clock::now() - start_;
        if (spent < kQuietStart) continue;
        const long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(spent).count());
        // The time first, so that a narrow terminal cuts the stage, not the clock.
        std::string line = program_ + " " + std::to_string(secs) + " s: " + stage_;
        const std::size_t cols = terminal_columns();
        if (line.size() >= cols) line.resize(cols - 1);
        draw("\r" + line + "\033[K");
        shown_ = true;
    }
    if (shown_) draw("\r\033[K");
}

}  // namespace skolvar
