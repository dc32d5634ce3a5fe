// Reading outside JSON with bounded nesting, and log excerpts written without the whole value.

#include "json/bounded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using json = nlohmann::json;
using quorvanta::jsonExcerpt;
using quorvanta::parseBoundedJson;
using quorvanta::replaceLoneSurrogateEscapes;

// Opens `levels` containers and then closes them all, so nested(3) is "[[[]]]" with a depth of 3.
std::string nested(std::size_t levels, char open = '[', char close = ']')
{
    return std::string(levels, open) + std::string(levels, close);
}

// {"a":{"a":...{}...}}, levels objects deep.
std::string nestedObjects(std::size_t levels)
{
    // Each pass adds one wrapping object, and the innermost {} makes the last level, so
    // nestedObjects(2) is {"a":{}}.
    std::string text;
    for (std::size_t i = 1; i < levels; ++i)
        text += "{\"a\":";
    return text + "{}" + std::string(levels - 1, '}');
}

TEST(BoundedJson, NestingIsReadUpToTheBoundAndRefusedBeyondIt)
{
    struct Case
    {
        const char* name;
        std::string text;
        int bound;
        bool read;
    };
    // Depth counts open arrays and objects together: a bound of 64 reads 64 levels and refuses 65.
    // Brackets inside a string add nothing. A scalar has depth 0, so a bound of 0 still reads "5"
    // but refuses "[]".
    const std::vector<Case> cases = {
        {"arrays at the bound", nested(64), 64, true},
        {"arrays one past it", nested(65), 64, false},
        {"objects at the bound", nestedObjects(64), 64, true},
        {"objects one past it", nestedObjects(65), 64, false},
        {"mixed, past it inside an object", "{\"k\":" + nested(64) + "}", 64, false},
        {"deep brackets inside a string are text", "[\"" + nested(1000) + "\"]", 64, true},
        {"a smaller bound", nested(3), 2, false},
        {"200000 levels", nested(200000), 64, false},
        {"scalars are no level", "5", 0, true},
        {"one container past a bound of 0", "[]", 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.read)
        {
            // Within the bound, the result must equal nlohmann's own parse, so the bound affects
            // nothing else.
            EXPECT_EQ(parseBoundedJson(c.text, false, c.bound), json::parse(c.text));
            continue;
        }
        try
        {
            parseBoundedJson(c.text, false, c.bound);
            ADD_FAILURE() << "read";
        }
        catch (const json::parse_error& e)
        {
            // Refusal is a json::parse_error with id 101, and its message states the bound that
            // was passed.
            EXPECT_EQ(std::string(e.what()), "[json.exception.parse_error.101] parse error: nesting deeper than " +
                                                 std::to_string(c.bound) + " levels");
        }
    }
}

TEST(BoundedJson, CommentsOnlyWhenAsked)
{
    const std::string text = "[1 /* c */]";
    EXPECT_EQ(parseBoundedJson(text, true), json::array({1}));
    EXPECT_THROW(parseBoundedJson(text), json::parse_error);
}

TEST(BoundedJson, ExcerptIsTheBeginningOfTheWholeText)
{
    const std::vector<std::string> values = {
        "null", "true", "-1.5e300", "0", "\"\"", "[]", "{}",
        R"({"b":[1,2,{"c":null}],"a":"x\"\\\n\u0001é€😀"})",
        "[" + std::string(300, '7') + "]",
        "[\"" + std::string(300, 'x') + "\",1]",
        "\"" + std::string(100, '\\') + "\\\\\"",
        "\"ééééééééééééééééé\"",
        "[\"😀😀😀😀😀😀😀😀😀😀\",\"€€€€€€€€€€\"]",
        nested(40),
        R"({"":{"":[]},"k":[[],{}]})",
    };
    for (const auto& text : values)
    {
        const json value = json::parse(text);
        const std::string whole = value.dump();
        // Every limit from 0 to two past the end is tried, so cuts fall inside multi-byte UTF-8
        // characters and escape sequences. Each cut must still match the dump byte for byte, and
        // any limit past the end gives the whole text.
        for (std::size_t limit = 0; limit <= whole.size() + 2; ++limit)
            ASSERT_EQ(jsonExcerpt(value, limit), whole.substr(0, limit)) << text.substr(0, 60) << ", limit " << limit;
    }
}

TEST(BoundedJson, ExcerptOfAValueTooDeepToWriteOutStopsAtItsLimit)
{
    // Made without the parser, as a value built in code could be.
    json value = json::array();
    // Each pass wraps the previous value in a one-element array, giving 200000 levels built
    // without parsing. The excerpt must still return after exactly 160 '[' bytes.
    for (int i = 0; i < 200000; ++i)
        value = json::array({std::move(value)});
    EXPECT_EQ(jsonExcerpt(value, 160), std::string(160, '['));
}

TEST(BoundedJson, ExcerptOfTextThatIsNotUtf8IsWrittenWithReplacements)
{
    const json value = json::array({std::string("a\xFF" "b")});
    // The invalid byte 0xFF comes out as U+FFFD encoded in UTF-8, while dump() with its default
    // error handler throws on such text.
    EXPECT_EQ(jsonExcerpt(value, 100), "[\"a\xEF\xBF\xBD" "b\"]");
}

TEST(BoundedJson, LoneSurrogateEscapesAreWrittenAsTheReplacementCharacter)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        const char* name;
        std::string text;
        std::string written;      // the text after the replacement
        std::string readAs;       // the first element's string, when the written text is JSON
        bool strictRefuses;       // the text as it came is refused by a strict reader
    };
    const std::vector<Case> cases = {
        {"a lone high surrogate", R"(["\ud800x"])", R"(["\ufffdx"])", fffd + "x", true},
        {"a lone low surrogate", R"(["x\udc00"])", R"(["x\ufffd"])", "x" + fffd, true},
        {"a reversed pair", R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])", fffd + fffd, true},
        {"upper-case digits", R"(["\uD8FF\uDFFF"])", R"(["\uD8FF\uDFFF"])", "\xF1\x8F\xBF\xBF", false},
        {"a valid pair", R"(["\ud83c\udfb8"])", R"(["\ud83c\udfb8"])", "\xF0\x9F\x8E\xB8", false},
        {"a high one before a plain escape", R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])", fffd + "A", true},
        {"a high one before a valid pair", R"(["\udbff\ud83c\udfb8"])", R"(["\ufffd\ud83c\udfb8"])",
         fffd + "\xF0\x9F\x8E\xB8", true},
        {"a high one before a raw character", R"(["\ud800é"])", R"(["\ufffdé"])", fffd + "é", true},
        {"an escaped backslash is no escape", R"(["\\ud800"])", R"(["\\ud800"])", "\\ud800", false},
        {"an escaped backslash, then an escape", R"(["\\\ud800"])", R"(["\\\ufffd"])", "\\" + fffd, true},
        {"two escaped backslashes", R"(["\\\\udc00"])", R"(["\\\\udc00"])", "\\\\udc00", false},
        {"an escaped quote before it", R"(["\"\udc00"])", R"(["\"\ufffd"])", "\"" + fffd, true},
        {"other escapes stay", R"(["\n\t\/\u00e9\uffff"])", R"(["\n\t\/\u00e9\uffff"])", "\n\t/\xC3\xA9\xEF\xBF\xBF",
         false},
        {"in an object key", R"([{"\ud800k":1}])", R"([{"\ufffdk":1}])", "", true},
        // Not JSON either way: nothing is read past the end.
        {"a high one at the very end", R"(["\ud800)", R"(["\ufffd)", "", true},
        {"a cut escape", R"(["\ud8)", R"(["\ud8)", "", true},
        {"a backslash at the very end", "[\"\\", "[\"\\", "", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replaceLoneSurrogateEscapes(c.text), c.written);
        // The strict reader refuses these texts as given, which shows the rewrite is what makes
        // them readable.
        if (c.strictRefuses)
            EXPECT_THROW(parseBoundedJson(c.text), json::parse_error);
        if (c.readAs.empty())
            continue;
        const json read = parseBoundedJson(c.written);
        EXPECT_EQ(read.at(0).get<std::string>(), c.readAs);
    }
    // The object-key case is checked here because readAs only covers a string in the first array
    // element.
    const json key = parseBoundedJson(replaceLoneSurrogateEscapes(R"({"\ud800k":1})"));
    EXPECT_EQ(key, json({{fffd + "k", 1}}));
}

} // namespace
