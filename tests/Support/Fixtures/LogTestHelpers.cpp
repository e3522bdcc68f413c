/*
 * Loads a whole log file and parses each line as one JSON record, keeping the file's order.
 */
#include "Support/Fixtures/LogTestHelpers.hpp"

#include "Support/Files.hpp"
#include "Support/Json.hpp"

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace velnor {

std::vector<VelLog::Event> readLogEvents(const std::filesystem::path& file) {
    std::vector<VelLog::Event> result;
    if (!std::filesystem::exists(file))
        return result;
    std::istringstream in(readFile(file));
    // A newline ending the file yields no extra empty line to parse.
    for (std::string line; std::getline(in, line);)
        result.push_back(VelLog::Event::fromJson(json::parseJson(line)));
    return result;
}

} // namespace velnor
