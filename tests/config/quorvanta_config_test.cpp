/*
 * Checks how the configuration is built in layers: the hard-coded member values, then the
 * compiled-in JSON document parsed over them, then at most one override file, chosen from an
 * explicit path, the QUORVANTA_CONFIG variable or a user file under HOME, and parsed over that
 * result. The ConfigFiles fixture gives each file test its own temporary HOME with the variable
 * unset, restores both in TearDown and then deletes the folder. Parse cases start from
 * compiledInBase and compare whole structs through the operator== overloads, so a case fails if
 * any field besides the intended ones moves. Warnings are compared as exact strings in a fixed
 * order, and PrintTo makes gtest's failure output readable.
 */
#include "config/quorvanta_config.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace quorvanta
{

// Whole-struct comparison, so a case also proves that nothing else moved.
bool operator==(const QuorvantaConfig::Defaults& a, const QuorvantaConfig::Defaults& b)
{
    // std::tie builds tuples of references, so the comparison goes field by field without copying;
    // a field added to Defaults but not listed here would go unchecked in every case.
    return std::tie(a.room, a.name, a.transport, a.codec, a.audioQuality, a.dataChannelBufferMs, a.reorderDepth,
                    a.autoCatchUp, a.recordExecutive, a.passThrough) ==
           std::tie(b.room, b.name, b.transport, b.codec, b.audioQuality, b.dataChannelBufferMs, b.reorderDepth,
                    b.autoCatchUp, b.recordExecutive, b.passThrough);
}

bool operator==(const QuorvantaConfig& a, const QuorvantaConfig& b)
{
    // source and warnings take part too, so a stray warning or a wrong label fails a case just as
    // a wrong value does.
    return std::tie(a.signalingHost, a.iceServers, a.defaults, a.source, a.warnings) ==
           std::tie(b.signalingHost, b.iceServers, b.defaults, b.source, b.warnings);
}

// gtest finds PrintTo and operator== by argument-dependent lookup, which is why both sit in
// quorvanta and not in the anonymous namespace; without PrintTo a failure would print the struct
// as raw bytes.
void PrintTo(const QuorvantaConfig& c, std::ostream* os)
{
    const auto& d = c.defaults;
    *os << "{host=" << c.signalingHost << " ice=[";
    // Each entry ends with ';' and each warning with '|', so an empty entry still shows in the
    // output.
    for (const auto& s : c.iceServers)
        *os << s << ";";
    *os << "] room=" << d.room << " name=" << d.name << " transport=" << d.transport << " codec=" << d.codec
        << " quality=" << d.audioQuality << " buffer=" << d.dataChannelBufferMs << " reorder=" << d.reorderDepth
        << " catchUp=" << d.autoCatchUp << " exec=" << d.recordExecutive << " pass=" << d.passThrough
        << " source=" << c.source << " warnings=[";
    for (const auto& w : c.warnings)
        *os << w << "|";
    *os << "]}";
}

namespace
{

const std::string kStun1 = "stun:stun1.quorvanta.example.com:3478";
const std::string kStun2 = "stun:stun2.quorvanta.example.com";
// Appended to HOME to form the user file path; when HOME is unset or empty the tests below expect
// '.' in its place.
const std::string kUserSuffix = "/Library/Quorvanta/config.json";

// What the compiled-in document is meant to produce.
QuorvantaConfig compiledInExpectation()
{
    // Starts from the hard-coded values, so only what the compiled-in document sets differs: the
    // two ICE servers, an empty name and the native RTP transport.
    QuorvantaConfig c;
    c.iceServers = {kStun1, kStun2};
    c.defaults.name = "";
    c.defaults.transport = kTransportNativeRtp;
    // The label load gives when no override file is used; parse itself leaves source alone, which
    // is why compiledInBase clears it again.
    c.source = "compiled-in default";
    return c;
}

// Changes the working directory for one scope and changes it back in the destructor, even when a
// failed ASSERT returns early.
class CwdGuard
{
public:
    // old_ is initialised before the body runs, so the previous directory is saved before it is
    // changed.
    explicit CwdGuard(const std::filesystem::path& to) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(to);
    }
    ~CwdGuard() { std::filesystem::current_path(old_); }
    // Copies are deleted, so the saved directory is restored exactly once.
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::filesystem::path old_;
};

// A private temporary folder, removed with the fixture. HOME points into it and
// QUORVANTA_CONFIG is unset, so no file of the machine's user is ever read.
class ConfigFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing six X characters in place and creates the folder, so the
        // pattern string must be writable; std::string::data() gives a writable buffer since
        // C++17.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvanta-config-XXXXXX").string();
        // A fatal failure in SetUp keeps the test body from running against a folder that does not
        // exist.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Both ScopedEnv objects are held by unique_ptr so TearDown can release them at a chosen
        // point, before the folder goes away.
        home_ = std::make_unique<ScopedEnv>("HOME", dir_.string());
        env_ = std::make_unique<ScopedEnv>("QUORVANTA_CONFIG", std::nullopt);
    }
    void TearDown() override
    {
        // Released in reverse order of creation, before the folder is removed.
        env_.reset();
        home_.reset();
        // The error_code overload is used so that a folder that cannot be deleted does not throw
        // out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string write(const std::string& relative, const std::string& text)
    {
        // relative may hold subfolders, such as Library/Quorvanta/config.json for the user file.
        const auto path = dir_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary ofstream is flushed and closed at the end of this statement, before the
        // returned path is read; binary mode keeps the bytes exact for the UTF-8 and size cases.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // The user file path load derives from the fixture's HOME.
    std::string userFile() const { return dir_.string() + kUserSuffix; }

    std::filesystem::path dir_;
    std::unique_ptr<ScopedEnv> home_;
    std::unique_ptr<ScopedEnv> env_;
};

// ---------------------------------------------------------------------------------------
// The layers

TEST(ConfigLayers, HardCodedValues)
{
    // A default-constructed config is the hard-coded layer, with no document parsed.
    const QuorvantaConfig c;
    EXPECT_EQ(c.signalingHost, QuorvantaConfig::defaultSignalingHost());
    // rfind with a start of 0 is a starts-with check.
    EXPECT_EQ(c.signalingHost.rfind("https://", 0), 0u);
    EXPECT_TRUE(c.iceServers.empty());
    EXPECT_TRUE(c.source.empty());
    EXPECT_TRUE(c.warnings.empty());
    const auto& d = c.defaults;
    EXPECT_EQ(d.room, "");
    EXPECT_EQ(d.name, "Quorvanta Plugin");
    EXPECT_EQ(d.transport, "Data Channel \xE2\x80\x94 UDP");
    EXPECT_EQ(d.codec, "WASM Opus");
    EXPECT_EQ(d.audioQuality, "high");
    EXPECT_EQ(d.dataChannelBufferMs, 10.0);
    EXPECT_EQ(d.reorderDepth, 0);
    EXPECT_TRUE(d.autoCatchUp);
    EXPECT_FALSE(d.recordExecutive);
    EXPECT_TRUE(d.passThrough);
}

TEST(ConfigLayers, CompiledInDocumentSetsEveryKeyWithoutWarnings)
{
    QuorvantaConfig c;
    c.signalingHost = "x";
    // Defaults is filled in declaration order, and every value here, like the host and the empty
    // ICE list, differs from compiledInExpectation, so equality after parse proves the document
    // writes each key.
    c.defaults = {"r", "n", "t", "c", "q", 1, 1, false, true, false};
    std::string error;
    // parse returns false and fills error when the text cannot be used.
    ASSERT_TRUE(QuorvantaConfig::parse(config_internal::compiledInDocument(), c, error)) << error;
    c.source = "compiled-in default";
    EXPECT_EQ(c, compiledInExpectation());
}

TEST_F(ConfigFiles, NoOverrideFileGivesTheCompiledInDefault)
{
    // No path is given, the variable is unset and HOME holds no user file, so only the compiled-in
    // layer applies.
    const auto c = QuorvantaConfig::load();
    EXPECT_EQ(c, compiledInExpectation());
    EXPECT_EQ(c.source, "compiled-in default");
    EXPECT_EQ(c.defaults.transport, "Native RTP");
    EXPECT_EQ(c.defaults.name, "");
    EXPECT_TRUE(c.warnings.empty());
}

TEST_F(ConfigFiles, OverrideFileChangesOnlyTheKeysItNames)
{
    const auto path = write("override.json", R"({"defaults": {"reorderDepth": 2}})");
    const auto c = QuorvantaConfig::load(path);
    auto expected = compiledInExpectation();
    expected.defaults.reorderDepth = 2;
    // An explicit path is labelled "--config " followed by the path.
    expected.source = "--config " + path;
    EXPECT_EQ(c, expected);
}

TEST_F(ConfigFiles, OverrideFileReplacesIceServersWhole)
{
    const auto path = write("ice.json", R"({"iceServers": ["stun:127.0.0.1:3478"]})");
    const auto c = QuorvantaConfig::load(path);
    // An array replaces the compiled-in list whole; nothing is appended to the two servers.
    EXPECT_EQ(c.iceServers, std::vector<std::string>{"stun:127.0.0.1:3478"});
}

TEST_F(ConfigFiles, BrokenCompiledInDocumentFallsBackToHardCodedValuesAndLooksForNoFile)
{
    const auto path = write("valid.json", R"({"defaults": {"room": "from-file"}})");
    // loadWith takes the compiled-in text as an argument; this truncated text fails to parse, so
    // the readable file at path must be skipped too.
    const auto c = config_internal::loadWith("{ \"signalingHost\": ", path);
    // A default-constructed config: the hard-coded values, without the room from the file.
    QuorvantaConfig expected;
    expected.source = "hard-coded fallback (embedded default is malformed)";
    ASSERT_EQ(c.warnings.size(), 1u);
    EXPECT_EQ(c.warnings[0].rfind("config: COMPILED-IN DEFAULT FAILED TO PARSE: ", 0), 0u) << c.warnings[0];
    // The prefix must be followed by the reader's own message, so it cannot be empty.
    EXPECT_GT(c.warnings[0].size(), std::string("config: COMPILED-IN DEFAULT FAILED TO PARSE: ").size());
    // Copied from the result because the reader's wording is not pinned here.
    expected.warnings = c.warnings;
    EXPECT_EQ(c, expected);
}

TEST_F(ConfigFiles, CompiledInWarningsComeBeforeTheFilesOwn)
{
    // A file with one type fault and one range fault: 99 for reorderDepth.
    const auto path = write("warn.json", R"({"defaults": {"room": 1, "reorderDepth": 99}})");
    // The compiled-in layer carries faults of its own, which are reported first.
    const auto c = config_internal::loadWith(R"({"iceServers": [1], "defaults": {"name": false}})", path);
    const std::vector<std::string> expected{
        "config: non-string entry in 'iceServers', skipped",
        "config: 'name' has the wrong type, ignored",
        "config: 'room' has the wrong type, ignored",
        "config: 'reorderDepth' outside 0..10, clamped",
    };
    EXPECT_EQ(c.warnings, expected);
    EXPECT_EQ(c.source, "--config " + path);
    // 99 is clamped to the upper bound 10, and the file still counts as the source.
    EXPECT_EQ(c.defaults.reorderDepth, 10);
}

// ---------------------------------------------------------------------------------------
// Which override file, and what happens when it cannot be used

TEST_F(ConfigFiles, PathMissingWarnsWithTheConfigLabel)
{
    // Nothing is written under this name, so the file does not exist.
    const auto missing = (dir_ / "nope.json").string();
    const auto c = QuorvantaConfig::load(missing);
    auto expected = compiledInExpectation();
    // The path is quoted, and the result stays the compiled-in one with its own source label.
    expected.warnings = {"config: --config '" + missing + "' could not be read, using the compiled-in default"};
    EXPECT_EQ(c, expected);
}

TEST_F(ConfigFiles, PathWinsOverTheEnvironment)
{
    const auto fromPath = write("a.json", R"({"defaults": {"room": "from-path"}})");
    const auto fromEnv = write("b.json", R"({"defaults": {"room": "from-env"}})");
    // A local ScopedEnv overrides the fixture's unset value for this test only.
    ScopedEnv env("QUORVANTA_CONFIG", fromEnv);
    const auto c = QuorvantaConfig::load(fromPath);
    EXPECT_EQ(c.defaults.room, "from-path");
    EXPECT_EQ(c.source, "--config " + fromPath);
}

TEST_F(ConfigFiles, EnvironmentFileIsUsedAndLabelled)
{
    const auto path = write("env.json", R"({"defaults": {"room": "from-env"}})");
    // A user file also exists, to show that the variable wins over it.
    write("Library/Quorvanta/config.json", R"({"defaults": {"room": "from-user"}})");
    ScopedEnv env("QUORVANTA_CONFIG", path);
    const auto c = QuorvantaConfig::load();
    EXPECT_EQ(c.defaults.room, "from-env");
    EXPECT_EQ(c.source, "$QUORVANTA_CONFIG " + path);
    // The unused user file causes no warning.
    EXPECT_TRUE(c.warnings.empty());
}

TEST_F(ConfigFiles, EnvironmentFileMissingWarnsAndDoesNotFallBackToTheUserFile)
{
    write("Library/Quorvanta/config.json", R"({"defaults": {"room": "from-user"}})");
    const auto missing = (dir_ / "missing.json").string();
    ScopedEnv env("QUORVANTA_CONFIG", missing);
    const auto c = QuorvantaConfig::load();
    auto expected = compiledInExpectation();
    // A missing file named by the variable is not replaced by the user file that exists; the
    // result is the compiled-in default with a warning.
    expected.warnings = {"config: $QUORVANTA_CONFIG '" + missing +
                         "' could not be read, using the compiled-in default"};
    EXPECT_EQ(c, expected);
}

TEST_F(ConfigFiles, EmptyEnvironmentValueCountsAsUnset)
{
    write("Library/Quorvanta/config.json", R"({"defaults": {"room": "from-user"}})");
    // An empty string, unlike std::nullopt, sets the variable to an empty value.
    ScopedEnv env("QUORVANTA_CONFIG", std::string());
    const auto c = QuorvantaConfig::load();
    EXPECT_EQ(c.defaults.room, "from-user");
    // The user file is labelled "user config " followed by its full path.
    EXPECT_EQ(c.source, "user config " + userFile());
    EXPECT_TRUE(c.warnings.empty());
}

TEST_F(ConfigFiles, MissingUserFileIsNoWarning)
{
    // A missing user file is silent, unlike a missing file named by a path or by the variable.
    const auto c = QuorvantaConfig::load();
    EXPECT_EQ(c, compiledInExpectation());
}

TEST_F(ConfigFiles, UnsetHomeLooksRelativeToTheWorkingDirectory)
{
    write("Library/Quorvanta/config.json", R"({"defaults": {"room": "from-cwd"}})");
    // With HOME unset the user path starts with '.', so CwdGuard points the working directory at
    // the fixture folder where the file was written.
    ScopedEnv home("HOME", std::nullopt);
    CwdGuard cwd(dir_);
    const auto c = QuorvantaConfig::load();
    EXPECT_EQ(c.defaults.room, "from-cwd");
    // The label keeps the relative form rather than an absolute path.
    EXPECT_EQ(c.source, "user config ." + kUserSuffix);
}

TEST_F(ConfigFiles, EmptyHomeLooksRelativeToTheWorkingDirectory)
{
    write("Library/Quorvanta/config.json", R"({"defaults": {"room": "from-cwd"}})");
    ScopedEnv home("HOME", std::string());
    CwdGuard cwd(dir_);
    const auto c = QuorvantaConfig::load();
    EXPECT_EQ(c.defaults.room, "from-cwd");
    EXPECT_EQ(c.source, "user config ." + kUserSuffix);
}

// Pinned in full, so the depth limit and its message are checked exactly.
const std::string kTooDeep = "[json.exception.parse_error.101] parse error: nesting deeper than 64 levels";

// levels arrays, one inside the other.
std::string nested(std::size_t levels)
{
    // For example nested(2) is "[[]]"; wrapped in an object, nested(64) makes 65 levels and is
    // refused, while nested(63) makes 64 and is accepted.
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(ConfigFiles, MalformedFilesFallBackWithTheReadersMessage)
{
    struct Case
    {
        const char* label;
        std::string text;
        std::string error; // empty: any message of the JSON reader
    };
    // The 200000-level case is about 400000 bytes, under the size limit, so depth refuses it; the
    // size case is 1048578 bytes, two over the 1048576 limit.
    const Case cases[] = {
        {"array at top level", R"([{"defaults": {"room": "x"}}])", "top level is not an object"},
        {"string at top level", R"("hello")", "top level is not an object"},
        {"null at top level", "null", "top level is not an object"},
        {"empty file", "", ""},
        {"only a comment", "// nothing here\n", ""},
        {"unterminated object", R"({"defaults": {"room": "x"})", ""},
        {"trailing comma", R"({"defaults": {"room": "x",}})", ""},
        {"unterminated block comment", "{} /* never closed", ""},
        {"number too large for a double", R"({"defaults": {"dataChannelBufferMs": 1e999}})", ""},
        {"ill-formed UTF-8", "{\"defaults\": {\"room\": \"\xFF\"}}", ""},
        {"nested too deep", "{\"x\": " + nested(64) + "}", kTooDeep},
        {"nested 200000 levels", "{\"iceServers\": " + nested(200000) + "}", kTooDeep},
        {"larger than 1 MiB", "{}" + std::string(1024 * 1024, ' '), "larger than 1048576 bytes"},
    };
    // Numbers the files so that each case reads its own.
    int n = 0;
    for (const auto& c : cases)
    {
        const auto path = write("bad" + std::to_string(n++) + ".json", c.text);
        const auto got = QuorvantaConfig::load(path);
        SCOPED_TRACE(c.label);
        ASSERT_EQ(got.warnings.size(), 1u);
        // Each warning is this head, the error message and the tail below.
        const std::string head = "config: '" + path + "' is malformed (";
        const std::string tail = "), using the compiled-in default";
        const auto& w = got.warnings[0];
        ASSERT_EQ(w.rfind(head, 0), 0u) << w;
        // Guarantees the substr calls below cannot start past the end of a warning shorter than
        // head plus tail.
        ASSERT_GE(w.size(), head.size() + tail.size());
        EXPECT_EQ(w.substr(w.size() - tail.size()), tail) << w;
        const auto error = w.substr(head.size(), w.size() - head.size() - tail.size());
        if (!c.error.empty())
            EXPECT_EQ(error, c.error);
        else
            EXPECT_EQ(error.rfind("[json.exception.", 0), 0u) << error;
        // A malformed file must leave every value, and the compiled-in source label, as if no file
        // existed.
        auto expected = compiledInExpectation();
        expected.warnings = got.warnings;
        EXPECT_EQ(got, expected);
    }
}

// ---------------------------------------------------------------------------------------
// Keys, types, conversions and clamping, applied with parse over the compiled-in layer

struct ParseCase
{
    const char* label;
    std::string document;
    std::function<void(QuorvantaConfig&)> change; // what the document should do to the base
    std::vector<std::string> warnings;
};

QuorvantaConfig compiledInBase()
{
    // parse does not set source, so the base clears it before parse results are compared.
    auto c = compiledInExpectation();
    c.source.clear();
    return c;
}

void runParseCases(const std::vector<ParseCase>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Each document is parsed over the compiled-in values, as an override file is in load.
        auto config = compiledInBase();
        std::string error;
        ASSERT_TRUE(QuorvantaConfig::parse(c.document, config, error)) << error;
        auto expected = compiledInBase();
        // A null change means the document must leave every value as it was.
        if (c.change)
            c.change(expected);
        // The base starts with no warnings, so this list is the whole expected output of parse.
        expected.warnings = c.warnings;
        EXPECT_EQ(config, expected);
    }
}

std::string inDefaults(const std::string& body)
{
    // Wraps key-value text in a defaults object, e.g. inDefaults("\"room\": 5").
    return "{\"defaults\": {" + body + "}}";
}

// Bounds are inclusive: 0 and 500 pass without a warning.
const std::string kClampBuffer = "config: 'dataChannelBufferMs' outside 0..500, clamped";
const std::string kClampDepth = "config: 'reorderDepth' outside 0..10, clamped";

std::string wrongType(const std::string& key)
{
    return "config: '" + key + "' has the wrong type, ignored";
}

TEST(ConfigParse, TopLevelKeys)
{
    const std::string skipped = "config: non-string entry in 'iceServers', skipped";
    const std::string notArray = "config: 'iceServers' must be an array, ignored";
    runParseCases({
        {"empty object changes nothing", "{}", nullptr, {}},
        {"unknown keys are ignored at both levels", R"({"colour": 1, "defaults": {"volume": 11}})", nullptr, {}},
        {"nesting as deep as allowed", "{\"colour\": " + nested(63) + "}", nullptr, {}},
        {"signalingHost",
         R"({"signalingHost": "http://127.0.0.1:8101"})",
         [](QuorvantaConfig& c) { c.signalingHost = "http://127.0.0.1:8101"; },
         {}},
        {"signalingHost number", R"({"signalingHost": 8101})", nullptr, {wrongType("signalingHost")}},
        {"signalingHost null", R"({"signalingHost": null})", nullptr, {wrongType("signalingHost")}},
        {"iceServers empty array", R"({"iceServers": []})", [](QuorvantaConfig& c) { c.iceServers.clear(); }, {}},
        {"iceServers mixed",
         R"({"iceServers": ["a", 5, "b"]})",
         [](QuorvantaConfig& c) {
             // The non-string entry is dropped with a warning and the strings keep their order.
             c.iceServers = {"a", "b"};
         },
         {skipped}},
        {"iceServers every non-string kind",
         R"({"iceServers": [null, {}, [], true, 1.5, -2, "c"]})",
         [](QuorvantaConfig& c) { c.iceServers = {"c"}; },
         {skipped, skipped, skipped, skipped, skipped, skipped}},
        {"iceServers string", R"({"iceServers": "stun:a"})", nullptr, {notArray}},
        {"iceServers null", R"({"iceServers": null})", nullptr, {notArray}},
        {"iceServers object", R"({"iceServers": {"url": "stun:a"}})", nullptr, {notArray}},
        {"defaults null", R"({"defaults": null})", nullptr, {"config: 'defaults' must be an object, ignored"}},
        {"defaults array", R"({"defaults": [1]})", nullptr, {"config: 'defaults' must be an object, ignored"}},
        {"empty defaults object", R"({"defaults": {}})", nullptr, {}},
    });
}

// String keys take only strings and boolean keys only booleans; 1 for autoCatchUp is refused,
// although reorderDepth accepts true.
TEST(ConfigParse, StringAndBoolKeysTakeOnlyTheirOwnType)
{
    runParseCases({
        {"room", inDefaults(R"("room": "jam")"), [](QuorvantaConfig& c) { c.defaults.room = "jam"; }, {}},
        {"name with UTF-8",
         inDefaults("\"name\": \"Jos\xC3\xA9\""),
         [](QuorvantaConfig& c) { c.defaults.name = "Jos\xC3\xA9"; },
         {}},
        {"room number", inDefaults(R"("room": 5)"), nullptr, {wrongType("room")}},
        {"name null", inDefaults(R"("name": null)"), nullptr, {wrongType("name")}},
        {"autoCatchUp false",
         inDefaults(R"("autoCatchUp": false)"),
         [](QuorvantaConfig& c) { c.defaults.autoCatchUp = false; },
         {}},
        {"autoCatchUp number", inDefaults(R"("autoCatchUp": 1)"), nullptr, {wrongType("autoCatchUp")}},
        {"recordExecutive string", inDefaults(R"("recordExecutive": "true")"), nullptr, {wrongType("recordExecutive")}},
        {"recordExecutive true",
         inDefaults(R"("recordExecutive": true)"),
         [](QuorvantaConfig& c) { c.defaults.recordExecutive = true; },
         {}},
        {"passThrough null", inDefaults(R"("passThrough": null)"), nullptr, {wrongType("passThrough")}},
        {"passThrough false",
         inDefaults(R"("passThrough": false)"),
         [](QuorvantaConfig& c) { c.defaults.passThrough = false; },
         {}},
    });
}

// Transport, codec and quality are matched exactly against fixed lists, so case and punctuation
// count; a non-string gets a different warning from a wrong string, which names the value kept.
TEST(ConfigParse, WireValuesAreCheckedByteForByte)
{
    std::vector<ParseCase> cases{
        {"lower-case transport",
         inDefaults(R"("transport": "native rtp")"),
         nullptr,
         {"config: 'transport' value \"native rtp\" is not a recognised wire value, keeping \"Native RTP\""}},
        {"hyphen in transport",
         inDefaults(R"("transport": "Data Channel - UDP")"),
         nullptr,
         {"config: 'transport' value \"Data Channel - UDP\" is not a recognised wire value, keeping \"Native "
          "RTP\""}},
        {"number as transport",
         inDefaults(R"("transport": 1)"),
         nullptr,
         {"config: 'transport' must be a string, ignored"}},
        {"null as codec", inDefaults(R"("codec": null)"), nullptr, {"config: 'codec' must be a string, ignored"}},
        {"unknown codec",
         inDefaults(R"("codec": "webcodecs opus")"),
         nullptr,
         {"config: 'codec' value \"webcodecs opus\" is not a recognised wire value, keeping \"WASM Opus\""}},
        {"unknown quality",
         inDefaults(R"("audioQuality": "ultra-low")"),
         nullptr,
         {"config: 'audioQuality' value \"ultra-low\" is not a recognised wire value, keeping \"high\""}},
        {"empty quality",
         inDefaults(R"("audioQuality": "")"),
         nullptr,
         {"config: 'audioQuality' value \"\" is not a recognised wire value, keeping \"high\""}},
        {"array as quality",
         inDefaults(R"("audioQuality": ["high"])"),
         nullptr,
         {"config: 'audioQuality' must be a string, ignored"}},
    };
    // Taken from supportedTransports(), so each transport it lists gets a case of its own.
    for (const auto& name : supportedTransports())
        cases.push_back({"every transport",
                         inDefaults("\"transport\": \"" + name + "\""),
                         [name](QuorvantaConfig& c) { c.defaults.transport = name; },
                         {}});
    for (const auto& name : std::vector<std::string>{"WASM Opus", "WebCodecs Opus"})
        cases.push_back({"every codec",
                         inDefaults("\"codec\": \"" + name + "\""),
                         [name](QuorvantaConfig& c) { c.defaults.codec = name; },
                         {}});
    for (const auto& name : std::vector<std::string>{"voice", "auto", "ultra low", "super low", "low", "optimal",
                                                     "normal", "high", "hifi", "lossless"})
        cases.push_back({"every quality",
                         inDefaults("\"audioQuality\": \"" + name + "\""),
                         [name](QuorvantaConfig& c) { c.defaults.audioQuality = name; },
                         {}});
    runParseCases(cases);
}

TEST(ConfigParse, AcceptedValueListsAreTheWireVocabulary)
{
    // The lists are spelled out so that changing the vocabulary means changing this check too.
    EXPECT_EQ(QuorvantaConfig::codecNames(), (std::vector<std::string>{"WASM Opus", "WebCodecs Opus"}));
    EXPECT_EQ(QuorvantaConfig::audioQualityNames(),
              (std::vector<std::string>{"voice", "auto", "ultra low", "super low", "low", "optimal", "normal", "high",
                                        "hifi", "lossless"}));
}

TEST(ConfigParse, BufferTakesAnyNumberAndIsClamped)
{
    // Returns the change for one expected buffer value.
    auto buffer = [](double v) { return [v](QuorvantaConfig& c) { c.defaults.dataChannelBufferMs = v; }; };
    runParseCases({
        {"fraction", inDefaults(R"("dataChannelBufferMs": 12.5)"), buffer(12.5), {}},
        {"zero", inDefaults(R"("dataChannelBufferMs": 0)"), buffer(0), {}},
        {"upper edge", inDefaults(R"("dataChannelBufferMs": 500)"), buffer(500), {}},
        {"above", inDefaults(R"("dataChannelBufferMs": 600)"), buffer(500), {kClampBuffer}},
        {"just above", inDefaults(R"("dataChannelBufferMs": 500.001)"), buffer(500), {kClampBuffer}},
        {"below", inDefaults(R"("dataChannelBufferMs": -1)"), buffer(0), {kClampBuffer}},
        {"huge unsigned", inDefaults(R"("dataChannelBufferMs": 18446744073709551615)"), buffer(500), {kClampBuffer}},
        {"string", inDefaults(R"("dataChannelBufferMs": "10")"), nullptr, {wrongType("dataChannelBufferMs")}},
        {"boolean", inDefaults(R"("dataChannelBufferMs": true)"), nullptr, {wrongType("dataChannelBufferMs")}},
        {"null", inDefaults(R"("dataChannelBufferMs": null)"), nullptr, {wrongType("dataChannelBufferMs")}},
    });
}

TEST(ConfigParse, ReorderDepthConvertsLikeTheJsonLibraryAndIsClamped)
{
    auto depth = [](int v) { return [v](QuorvantaConfig& c) { c.defaults.reorderDepth = v; }; };
    runParseCases({
        {"whole", inDefaults(R"("reorderDepth": 2)"), depth(2), {}},
        {"fraction truncates", inDefaults(R"("reorderDepth": 2.9)"), depth(2), {}},
        {"negative fraction truncates toward zero", inDefaults(R"("reorderDepth": -0.5)"), depth(0), {}},
        {"true is 1", inDefaults(R"("reorderDepth": true)"), depth(1), {}},
        {"false is 0", inDefaults(R"("reorderDepth": false)"), depth(0), {}},
        {"upper edge", inDefaults(R"("reorderDepth": 10)"), depth(10), {}},
        {"above", inDefaults(R"("reorderDepth": 11)"), depth(10), {kClampDepth}},
        {"below", inDefaults(R"("reorderDepth": -3)"), depth(0), {kClampDepth}},
        {"low 32 bits of a large whole number", inDefaults(R"("reorderDepth": 4294967298)"), depth(2), {}},
        {"all ones is -1", inDefaults(R"("reorderDepth": 4294967295)"), depth(0), {kClampDepth}},
        {"fraction beyond range saturates high", inDefaults(R"("reorderDepth": 1e10)"), depth(10), {kClampDepth}},
        {"fraction beyond range saturates low", inDefaults(R"("reorderDepth": -1e10)"), depth(0), {kClampDepth}},
        {"string", inDefaults(R"("reorderDepth": "2")"), nullptr, {wrongType("reorderDepth")}},
        {"null", inDefaults(R"("reorderDepth": null)"), nullptr, {wrongType("reorderDepth")}},
    });
}

TEST(ConfigParse, WarningsFollowTheKeyOrderWithRangeWarningsLast)
{
    // Keys written in reverse order; the warnings still come in the fixed order.
    const std::string document = R"({
        "defaults": {"reorderDepth": -1, "passThrough": 0, "dataChannelBufferMs": 900, "codec": 3,
                     "transport": "rtp", "room": 1},
        "iceServers": [0],
        "signalingHost": false
    })";
    runParseCases({{"many faults",
                    document,
                    [](QuorvantaConfig& c)
                    {
                        // The single non-string entry leaves an empty list and 900 is clamped to
                        // 500; -1 clamps to 0, already the base depth.
                        c.iceServers.clear();
                        c.defaults.dataChannelBufferMs = 500;
                    },
                    {
                        wrongType("signalingHost"),
                        "config: non-string entry in 'iceServers', skipped",
                        wrongType("room"),
                        "config: 'transport' value \"rtp\" is not a recognised wire value, keeping \"Native RTP\"",
                        "config: 'codec' must be a string, ignored",
                        wrongType("passThrough"),
                        kClampBuffer,
                        kClampDepth,
                    }}});
}

// Line and block comments are accepted anywhere white space is.
TEST(ConfigParse, CommentsMayStandWhereverWhiteSpaceMay)
{
    auto room = [](QuorvantaConfig& c) { c.defaults.room = "r"; };
    runParseCases({
        {"line comment before the brace", "// leading\n{\"defaults\": {\"room\": \"r\"}}", room, {}},
        {"block comment before the brace", "/* leading */{\"defaults\": {\"room\": \"r\"}}", room, {}},
        {"both forms everywhere",
         "/*a*/ // b\n { /*c*/ \"defaults\" /*d*/ : // e\n { \"room\" : /*f*/ \"r\" // g\n } /*h*/ } // i\n",
         room,
         {}},
        {"comment inside an array",
         "{\"iceServers\": [\"x\", /* \"y\", */ \"z\" // w\n]}",
         [](QuorvantaConfig& c) {
             c.iceServers = {"x", "z"};
         },
         {}},
        {"multi-line block comment", "{\n/*\n * one\n * two\n */\n\"defaults\": {\"room\": \"r\"}}", room, {}},
        {"line comment at the very end without a line break", "{\"defaults\": {\"room\": \"r\"}} // end", room, {}},
        {"comment markers inside strings are data",
         R"({"signalingHost": "http://h/*x*/", "defaults": {"room": "//r"}})",
         [](QuorvantaConfig& c)
         {
             c.signalingHost = "http://h/*x*/";
             c.defaults.room = "//r";
         },
         {}},
    });
}

TEST(ConfigParse, FailureLeavesTheConfigUntouched)
{
    // Empty text, an unterminated object, a non-object top level, a second value, a trailing comma
    // and an unterminated comment must all fail.
    const std::string cases[] = {"", "{", "[]", "42", "\"text\"", "null", "{} {}", "{\"a\": 1,}", "/* x"};
    for (const auto& text : cases)
    {
        auto config = compiledInBase();
        // An earlier warning is set so the check shows that failure appends nothing either.
        config.warnings = {"earlier"};
        const auto before = config;
        std::string error;
        EXPECT_FALSE(QuorvantaConfig::parse(text, config, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        // A failed parse changes nothing at all.
        EXPECT_EQ(config, before) << text;
    }
    auto config = compiledInBase();
    std::string error;
    ASSERT_FALSE(QuorvantaConfig::parse("[1]", config, error));
    // A top level that is not an object gets this fixed message rather than the reader's.
    EXPECT_EQ(error, "top level is not an object");
}

TEST(ConfigParse, WarningsAreAppendedAfterEarlierOnes)
{
    auto config = compiledInBase();
    config.warnings = {"earlier"};
    std::string error;
    ASSERT_TRUE(QuorvantaConfig::parse(R"({"defaults": {"room": 0}})", config, error));
    // New warnings come after those already present; the list is not reset.
    EXPECT_EQ(config.warnings, (std::vector<std::string>{"earlier", wrongType("room")}));
}

// ---------------------------------------------------------------------------------------
// The signalling URL

TEST(ConfigSignaling, WebSocketUrlFollowsTheScheme)
{
    struct Case
    {
        std::string host;
        bool secure;
        std::string url;
    };
    const Case cases[] = {
        {"https://signalling.quorvanta.example.com", true, "wss://signalling.quorvanta.example.com"},
        {"http://127.0.0.1:8101", false, "ws://127.0.0.1:8101"},
        {"http://[::1]:8101/base?x=1", false, "ws://[::1]:8101/base?x=1"},
        {"https://h:443/p/q?a=b#f", true, "wss://h:443/p/q?a=b#f"},
        {"wss://already.example.com", true, "wss://already.example.com"},
        {"ws://plain.example.com", false, "ws://plain.example.com"},
        {"127.0.0.1:8101", false, "ws://127.0.0.1:8101"},
        {"HTTPS://LOUD.example.com", false, "ws://LOUD.example.com"},
        {"ftp://odd.example.com", false, "ws://odd.example.com"},
        {"https://a://b", true, "wss://a://b"},
        {"", false, "ws://"},
    };
    for (const auto& c : cases)
    {
        // Default-constructed, with only the host set, since both URL methods read only the host.
        QuorvantaConfig config;
        config.signalingHost = c.host;
        EXPECT_EQ(config.signalingIsSecure(), c.secure) << c.host;
        EXPECT_EQ(config.signalingWebSocketUrl(), c.url) << c.host;
    }
}

} // namespace
} // namespace quorvanta
