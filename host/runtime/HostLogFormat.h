// The line format of the host log file (the file named by HOST_LOG_FILE), in one place for the
// writer in libandroid_runtime and for whoever reads the file back.
//
// One line per message, logcat's "threadtime" layout:
//
//     MM-DD HH:MM:SS.mmm PPPPP TTTTT L TAG: MESSAGE
//
// - the local wall-clock time the message was written, to the millisecond;
// - PPPPP and TTTTT: process and thread id, each right-aligned in at least five columns;
// - L: the priority letter, V D I W E F (verbose 2 ... fatal 7; lower clamps to V, higher to F);
// - TAG: the tag that liblog hands over (liblog puts the program name in place of a null tag);
// - MESSAGE: the message text, escaped so that it stays on one line and reads back exactly:
//   backslash as \\, line feed as \n, carriage return as \r, tab as \t, any other byte below
//   0x20 and 0x7f as \xHH (two lower-case hex digits). The tag is escaped the same way, and a
//   ':' in it as \x3a, so the tag ends at the first ": ". Bytes 0x80 and above pass unchanged.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace hostlog {

inline char priorityLetter(int priority) {
    static constexpr char kLetters[] = "VDIWEF";
    if (priority < 2) priority = 2;
    if (priority > 7) priority = 7;
    return kLetters[priority - 2];
}

// The priority (2..7) of a letter, or 0 for anything else.
inline int priorityOfLetter(char letter) {
    switch (letter) {
        case 'V': return 2;
        case 'D': return 3;
        case 'I': return 4;
        case 'W': return 5;
        case 'E': return 6;
        case 'F': return 7;
        default: return 0;
    }
}

inline void appendEscaped(std::string* out, std::string_view text, bool isTag) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out->append("\\\\"); continue;
            case '\n': out->append("\\n"); continue;
            case '\r': out->append("\\r"); continue;
            case '\t': out->append("\\t"); continue;
            default: break;
        }
        if (u < 0x20 || u == 0x7f || (isTag && c == ':')) {
            out->append("\\x");
            out->push_back(kHex[u >> 4]);
            out->push_back(kHex[u & 0xf]);
        } else {
            out->push_back(c);
        }
    }
}

// Undoes appendEscaped; false for a malformed escape.
inline bool unescape(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\': out->push_back('\\'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'x': {
                if (i + 2 >= text.size()) return false;
                int value = 0;
                for (int k = 1; k <= 2; ++k) {
                    const char h = text[i + k];
                    value <<= 4;
                    if (h >= '0' && h <= '9') value |= h - '0';
                    else if (h >= 'a' && h <= 'f') value |= h - 'a' + 10;
                    else return false;
                }
                out->push_back(static_cast<char>(value));
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// The full line, with its final '\n'.
inline std::string formatLine(const timespec& when, pid_t pid, pid_t tid, int priority,
                              std::string_view tag, std::string_view message) {
    tm local{};
    localtime_r(&when.tv_sec, &local);
    char head[64];
    snprintf(head, sizeof head, "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c ", local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(when.tv_nsec / 1000000), static_cast<int>(pid),
             static_cast<int>(tid), priorityLetter(priority));
    std::string line(head);
    appendEscaped(&line, tag, true);
    line.append(": ");
    appendEscaped(&line, message, false);
    line.push_back('\n');
    return line;
}

struct Entry {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    pid_t pid = 0;
    pid_t tid = 0;
    int priority = 0;  // 2..7
    std::string tag;
    std::string message;
};

// Reads one line (without or with its final '\n'); false when it is not in the format above.
inline bool parseLine(std::string_view line, Entry* out) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::string text(line);
    int pid = 0, tid = 0, consumed = 0;
    char letter = 0;
    Entry e;
    if (sscanf(text.c_str(), "%2d-%2d %2d:%2d:%2d.%3d %d %d %c%n", &e.month, &e.day, &e.hour,
               &e.minute, &e.second, &e.millis, &pid, &tid, &letter, &consumed) != 9 ||
        consumed == 0 || static_cast<size_t>(consumed) >= text.size() || text[consumed] != ' ') {
        return false;
    }
    // The fixed-width time stamp: "MM-DD HH:MM:SS.mmm ".
    if (text.size() < 19 || text[2] != '-' || text[5] != ' ' || text[8] != ':' ||
        text[11] != ':' || text[14] != '.' || text[18] != ' ') {
        return false;
    }
    e.pid = pid;
    e.tid = tid;
    e.priority = priorityOfLetter(letter);
    if (e.priority == 0) return false;
    const std::string_view rest = line.substr(static_cast<size_t>(consumed) + 1);
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) return false;
    if (!unescape(rest.substr(0, colon), &e.tag)) return false;
    if (!unescape(rest.substr(colon + 2), &e.message)) return false;
    *out = std::move(e);
    return true;
}

}  // namespace hostlog
