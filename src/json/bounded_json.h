#pragma once

// JSON that arrives from outside (room events, signalling payloads, control messages, the
// configuration file) is read with a bound on its nesting, and logged through an excerpt
// writer. Copying, comparing and serialising a value all recurse once per level, so a
// document nested a few hundred thousand levels deep (a few hundred kilobytes) would
// overflow the stack of whoever touches it next; the parser itself does not recurse.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvanta
{

// Far deeper than anything this program sends or reads, far shallower than a stack allows.
constexpr int kJsonMaxDepth = 64;

// nlohmann::json::parse with the nesting bounded: an array or object opened at more than
// maxDepth levels ends the parse with a json::parse_error, as a syntax error does.
inline nlohmann::json parseBoundedJson(std::string_view text, bool ignoreComments = false,
                                       int maxDepth = kJsonMaxDepth)
{
    using json = nlohmann::json;
    const json::parser_callback_t bound = [maxDepth](int depth, json::parse_event_t event, json&) {
        // depth counts the containers already open around this one.
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw json::parse_error::create(
                101, 0, "nesting deeper than " + std::to_string(maxDepth) + " levels", nullptr);
        return true;
    };
    return json::parse(text, bound, /*allow_exceptions=*/true, ignoreComments);
}

namespace bounded_json_detail
{

inline int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The code unit of the \uXXXX escape at text[at], or -1 when there is none.
inline long escapedUnit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i)
    {
        const int digit = hexValue(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

} // namespace bounded_json_detail

// JSON text in which every \u escape of a lone surrogate (a high half not followed by the
// escape of a low half, a low half not preceded by a high one) is written \ufffd, the
// character a browser's text encoder puts in its place; a valid pair stays. The length does
// not change, so a parse error still names the same place. Read from the left, each
// backslash of a JSON string starts one escape, so an escaped backslash followed by "ud800"
// is no escape of a surrogate. Text that is no JSON for another reason stays unreadable.
inline std::string replaceLoneSurrogateEscapes(std::string_view text)
{
    using bounded_json_detail::escapedUnit;
    std::string out(text);
    std::size_t at = out.find('\\');
    while (at != std::string::npos)
    {
        const long unit = escapedUnit(out, at);
        std::size_t next = at + 2; // any other escape is two characters or starts with them
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            const long low = escapedUnit(out, at + 6);
            if (low >= 0xDC00 && low <= 0xDFFF)
                next = at + 12;
            else
            {
                out.replace(at + 2, 4, "fffd");
                next = at + 6;
            }
        }
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
        {
            out.replace(at + 2, 4, "fffd");
            next = at + 6;
        }
        at = out.find('\\', next);
    }
    return out;
}

namespace bounded_json_detail
{

// Appends what dump() would write for value, stopping once out holds limit characters.
// Returns false when out is full. Every level writes at least one character before it
// descends, so the recursion is never deeper than limit.
inline bool appendExcerpt(const nlohmann::json& value, std::string& out, std::size_t limit)
{
    using json = nlohmann::json;
    const auto put = [&](std::string_view piece) {
        out.append(piece.substr(0, limit - out.size()));
        return out.size() < limit;
    };
    const auto putString = [&](const std::string& text) {
        // Escaping never shortens, so a few bytes more than limit give at least limit
        // characters; a character cut in two turns into a replacement past the end.
        const std::size_t keep = limit + 4;
        const json cut(text.size() > keep ? text.substr(0, keep) : text);
        return put(cut.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    if (out.size() >= limit)
        return false;
    if (value.is_string())
        return putString(value.get_ref<const std::string&>());
    if (value.is_array())
    {
        if (!put("["))
            return false;
        bool first = true;
        for (const auto& element : value)
        {
            if (!first && !put(","))
                return false;
            first = false;
            if (!appendExcerpt(element, out, limit))
                return false;
        }
        return put("]");
    }
    if (value.is_object())
    {
        if (!put("{"))
            return false;
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            if (!first && !put(","))
                return false;
            first = false;
            if (!putString(it.key()) || !put(":") || !appendExcerpt(it.value(), out, limit))
                return false;
        }
        return put("}");
    }
    return put(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace bounded_json_detail

// The first limit characters of value.dump(), written without serialising the rest.
// Never throws for text that is not UTF-8 (it is replaced).
inline std::string jsonExcerpt(const nlohmann::json& value, std::size_t limit)
{
    std::string out;
    if (limit > 0)
        bounded_json_detail::appendExcerpt(value, out, limit);
    return out;
}

} // namespace quorvanta
