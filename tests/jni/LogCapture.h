// Captures what this process logs through liblog, so that tests can check tags, priorities
// and texts. Install once, before anything logs.
#pragma once

#include <android/log.h>
#include <LogHook.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace vttest {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
    bool operator==(const LogLine& o) const {
        return priority == o.priority && tag == o.tag && text == o.text;
    }
};

// Lines arrive through logger(), which appends them under mLock from whichever thread logs;
// readers take a copy under the same lock and filter it afterwards.
class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }

    static void install() {
        // Builds the singleton before the hook is set; the lowered minimum priority lets verbose
        // and debug lines pass the filter.
        instance();
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        vtlog::setLogger<&LogCapture::logger>();
    }

    void clear() {
        std::lock_guard<std::mutex> hold(mLock);
        mLines.clear();
    }

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> hold(mLock);
        // A copy, so that callers can iterate while other threads still log.
        return mLines;
    }

    // Lines with the tag "VT" only, in order.
    std::vector<LogLine> vt() const {
        std::vector<LogLine> out;
        for (const auto& l : lines()) {
            if (l.tag == "VT") out.push_back(l);
        }
        return out;
    }

    std::vector<std::string> vtTexts() const {
        std::vector<std::string> out;
        for (const auto& l : vt()) out.push_back(l.text);
        return out;
    }

    size_t count(const std::string& text) const {
        const auto all = vtTexts();
        // Exact match of the whole text at any priority: a text that differs by a trailing newline
        // is not counted.
        return static_cast<size_t>(std::count(all.begin(), all.end(), text));
    }

    size_t count(int priority, const std::string& text) const {
        const auto all = vt();
        return static_cast<size_t>(std::count(all.begin(), all.end(), LogLine{priority, "VT", text}));
    }

private:
    static void logger(int priority, const char* tag, const char* message) {
        LogCapture& c = instance();
        std::lock_guard<std::mutex> hold(c.mLock);
        // std::string cannot be built from a null pointer, so null becomes an empty string; a line
        // without a tag is then left out of vt().
        c.mLines.push_back({priority, tag != nullptr ? tag : "", message != nullptr ? message : ""});
    }

    mutable std::mutex mLock;
    std::vector<LogLine> mLines;
};

}  // namespace vttest
