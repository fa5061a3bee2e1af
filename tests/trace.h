// The trace of a run under the fault preload (FAULT_TRACE): one line per counted call,
// "number call bytes regular offset name", and "end microseconds" at the end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct TracedCall {
    long number = 0;
    std::string call;
    std::size_t bytes = 0;
    bool regular = false;
    long offset = 0;
    std::string name;
};

struct Trace {
    std::vector<TracedCall> calls;
    long microseconds = 0;
};

Trace ReadTrace(const std::string& path);

// "fsync DataTel.tmp (call 57)", for reports.
std::string Describe(const TracedCall& c);

// The number of the first traced call of that kind on that name from call `from` on, or 0.
long FirstCall(const Trace& trace, const std::string& call, const std::string& name, long from = 0);

// The number of the first sync or open, of any file, behind the last write to the
// temporary file temp: the pass is done and its commit begins there (with the temporary
// file's own sync, or with the syncs of the others when the commit record carries the new
// text); 0 when there is none.
long PassEnd(const Trace& trace, const std::string& temp);
