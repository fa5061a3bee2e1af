#include <fstream>
#include <sstream>

#include "trace.h"

Trace ReadTrace(const std::string& path) {
    Trace trace;
    // A file that cannot be opened gives an empty trace with zero microseconds, not an error.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (line.starts_with("end ")) {
            std::string word;
            fields >> word >> trace.microseconds;
            continue;
        }
        TracedCall c;
        int regular = 0;
        fields >> c.number >> c.call >> c.bytes >> regular >> c.offset >> c.name;
        c.regular = regular != 0;
        trace.calls.push_back(c);
    }
    return trace;
}

std::string Describe(const TracedCall& c) {
    return c.call + " " + c.name + " (call " + std::to_string(c.number) + ")";
}

long FirstCall(const Trace& trace, const std::string& call, const std::string& name, long from) {
    for (const TracedCall& c : trace.calls) {
        // The bound is inclusive and compares call numbers, not positions: to look past call 57,
        // pass 58.
        if (c.number >= from && c.call == call && c.name == name) return c.number;
    }
    return 0;
}

long PassEnd(const Trace& trace, const std::string& temp) {
    long lastWrite = 0;
    for (const TracedCall& c : trace.calls) {
        if (c.call == "write" && c.name == temp) lastWrite = c.number;
    }
    if (lastWrite == 0) return 0;
    for (const TracedCall& c : trace.calls) {
        if (c.number > lastWrite && (c.call == "fsync" || c.call == "open")) return c.number;
    }
    return 0;
}
