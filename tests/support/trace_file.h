// Reading a trace written by the model (platform/trace.h) and checking it
// against the Chrome trace event format's rules, as a viewer relies on them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tavtest {

// The file parsed; a null value (and a test failure) when it is not JSON.
nlohmann::json LoadTrace(const std::string& path);

// Every breach of the format's rules, one line each (none: the trace is
// sound): each event well formed; per thread, timestamps never go back and
// complete events nest (a child ends within its parent); every async span
// begins once and ends once, after its begin, under the same name.
std::vector<std::string> TraceFormatViolations(const nlohmann::json& trace);

// Times in the file are microseconds with three decimals: as nanoseconds.
int64_t TraceNs(const nlohmann::json& microseconds);

}  // namespace tavtest
