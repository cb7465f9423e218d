// vt-service: writes records to stdout, one JSON object per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace vtservice {

using Record = nlohmann::ordered_json;

// Binder threads and the command thread all write records; one lock keeps every line whole,
// and every line is flushed at once so that a reader sees it before the transaction returns.
class RecordWriter {
public:
    void write(const Record& record);

private:
    std::mutex mLock;
};

// Lower-case hex of a byte range.
std::string toHex(const uint8_t* data, size_t size);

}  // namespace vtservice
