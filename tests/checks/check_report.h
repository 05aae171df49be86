// Reading a check run from outside: the checks that started, texts in
// order, the test cases of the XML report and the source lines they name.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace checks_test {

// The names of the checks that started, in report order.
std::vector<std::string> StartedChecks(const std::string& output);

// Empty when `parts` occur in `output` in this order; otherwise the first
// part not found after the previous one.
std::string FirstMissingInOrder(const std::string& output, const std::vector<std::string>& parts);

// Where the XML report places each test case: "FILE:LINE" by test name.
std::map<std::string, std::string> ReportedLocations(const std::string& xml);

// `place` ("FILE:LINE") with a relative FILE made absolute: a compiler cache
// may have given the compiler the source path relative to the build folder.
std::string AbsolutePlace(const std::string& place);

// "PATH:LINE" of the first line of the file at `path` that contains `text`;
// "PATH:0" when none does.
std::string LocationOf(const std::string& path, const std::string& text);

}  // namespace checks_test
