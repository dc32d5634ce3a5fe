// Arbitrary text read as JSON from outside: the bounded reader never fails other than by a
// JSON exception, and the log excerpt of what it read is the beginning of its whole text.

#include "json/bounded_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json value;
    try
    {
        value = quorvanta::parseBoundedJson(text);
    }
    catch (const nlohmann::json::exception&)
    {
        return 0;
    }
    const std::string whole = value.dump();
    const std::size_t limit = size % (whole.size() + 2);
    if (quorvanta::jsonExcerpt(value, limit) != whole.substr(0, limit))
        std::abort();
    return 0;
}
