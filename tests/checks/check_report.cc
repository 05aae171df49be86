/*
 * Picks facts out of a finished run's console text and XML report by plain substring search,
 * without a parser. Places are built as one FILE:LINE string on both sides: read from the report's
 * attributes, or found by searching a source file. Comparing the two strings then shows whether a
 * report names the right line.
 */
#include "tests/checks/check_report.h"

#include <filesystem>
#include <string_view>

#include "internal/platform/file.h"

namespace checks_test {
namespace {

// The value of attribute `name` in the element text `element`.
std::string attribute(const std::string& element, const std::string& name) {
  // The leading blank keeps a name from matching the end of a longer one: "name" does not match
  // inside classname="...".
  const std::string key = " " + name + "=\"";
  const std::size_t at = element.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return element.substr(from, element.find('"', from) - from);
}

}  // namespace

std::vector<std::string> StartedChecks(const std::string& output) {
  static constexpr std::string_view kRunLine = "[ RUN      ] ";
  std::vector<std::string> names;
  for (std::size_t at = output.find(kRunLine); at != std::string::npos; at = output.find(kRunLine, at)) {
    at += kRunLine.size();
    names.push_back(output.substr(at, output.find('\n', at) - at));
  }
  return names;
}

std::string FirstMissingInOrder(const std::string& output, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = output.find(part, from);
    if (at == std::string::npos) return part;
    // The next search starts behind this match, so a part listed twice must occur twice.
    from = at + part.size();
  }
  return "";
}

std::map<std::string, std::string> ReportedLocations(const std::string& xml) {
  std::map<std::string, std::string> locations;
  for (std::size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) {
    // Cut at the first '>', so attributes of nested elements are not picked up.
    const std::string element = xml.substr(at, xml.find('>', at) - at);
    // Keyed by the bare test name without its suite; a repeated name keeps the last place.
    locations[attribute(element, "name")] = attribute(element, "file") + ":" + attribute(element, "line");
  }
  return locations;
}

std::string LocationOf(const std::string& path, const std::string& text) {
  const platform::Result<std::string> source = platform::ReadFile(path);
  int line = 0;
  if (source) {
    const std::size_t at = source->find(text);
    if (at != std::string::npos) {
      line = 1;
      for (std::size_t i = 0; i < at; ++i) line += (*source)[i] == '\n' ? 1 : 0;
    }
  }
  return path + ":" + std::to_string(line);
}

std::string AbsolutePlace(const std::string& place) {
  if (place.empty() || place.front() == '/') return place;
  // The line suffix rides along in the last path component. With a binary folder /b/build,
  // "../tests/x.cc:7" becomes "/b/tests/x.cc:7".
  return (std::filesystem::path(QARN_BINARY_DIR) / place).lexically_normal().string();
}

}  // namespace checks_test
