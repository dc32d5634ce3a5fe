// Engine start-up: client identity, the shared log, the trust store and the one-engine rule.

#include "engine_test_home.h"

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace
{

// The form is lowercase only, with version digit 4 and a variant digit of 8, 9, a or b; an
// uppercase id would fail.
bool isUuidV4(const juce::String& id)
{
    // The regex is static, so it is compiled once for all calls.
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id.toStdString(), form);
}

// Returns the first of these CA bundle paths that exists. The trust test expects the engine to
// choose that same file.
juce::String firstExistingBundle()
{
    for (const char* path :
         {"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"})
        if (juce::File(path).existsAsFile())
            return path;
    // An empty result means no bundle was found, and the trust test then skips.
    return {};
}

// A temporary file left beside client-id would be a failed atomic replace.
bool hiddenLeftovers(const juce::File& folder)
{
    // The search is not recursive; any entry whose name starts with a dot counts as a leftover.
    for (const auto& entry : folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
        if (entry.getFileName().startsWithChar('.'))
            return true;
    return false;
}

} // namespace

using ClientIdTest = EngineHomeTest;

// The first engine is released at the end of the inner scope, so the second acquire builds a new
// engine that must read the stored id rather than make a new one.
TEST_F(ClientIdTest, NewIdIsWrittenOnceAndReadBackByTheNextEngine)
{
    juce::String first;
    {
        auto engine = QuorvantaEngine::acquire();
        first = engine->clientId;
    }
    EXPECT_TRUE(isUuidV4(first)) << first;
    // The file holds exactly the id, with no trailing newline.
    EXPECT_EQ(QuorvantaEngine::clientIdFile().loadFileAsString(), first) << "36 characters, no line break";
    EXPECT_FALSE(hiddenLeftovers(QuorvantaEngine::appDataFolder()));

    auto again = QuorvantaEngine::acquire();
    EXPECT_EQ(again->clientId, first);
    EXPECT_EQ(QuorvantaEngine::clientIdFile().loadFileAsString(), first);
}

// Each pass points HOME at a new empty folder, and the temporary engine is released at the end of
// the statement, so four separate engines each make an id; a set of size 4 means all four differ.
TEST_F(ClientIdTest, FreshFoldersGetDifferentIds)
{
    std::set<juce::String> ids;
    for (int i = 0; i < 4; ++i)
    {
        const auto folder = home.getChildFile("user" + juce::String(i));
        ASSERT_TRUE(folder.createDirectory());
        ::setenv("HOME", folder.getFullPathName().toRawUTF8(), 1);
        ids.insert(QuorvantaEngine::acquire()->clientId);
    }
    EXPECT_EQ(ids.size(), 4u);
}

struct StoredIdCase
{
    const char* label;
    const char* content; // null: a folder stands at the path
    const char* expected; // null: a new version-4 id
};

class StoredClientIdTest : public EngineHomeTest, public ::testing::WithParamInterface<StoredIdCase>
{
};

// A non-blank stored id is taken trimmed and never rewritten. Empty or blank content is replaced
// by a new id that is written back. A folder at the path is left in place, and the new id lives
// only in memory.
TEST_P(StoredClientIdTest, ReadsTrimmedOrReplaces)
{
    const auto& c = GetParam();
    const auto file = QuorvantaEngine::clientIdFile();
    // The app folder must exist before the id file can be written inside it.
    ASSERT_TRUE(QuorvantaEngine::appDataFolder().createDirectory());
    // The text is written without Unicode encoding, without a byte-order mark and without
    // line-ending conversion, so the file holds the content exactly.
    if (c.content != nullptr)
        ASSERT_TRUE(file.replaceWithText(c.content, false, false, nullptr));
    else
        ASSERT_TRUE(file.createDirectory());

    auto engine = QuorvantaEngine::acquire();
    if (c.expected != nullptr)
    {
        EXPECT_EQ(engine->clientId, c.expected);
        // The comparison is with the untrimmed original, padding included.
        EXPECT_EQ(file.loadFileAsString(), c.content) << "a usable id is never rewritten";
        return;
    }
    EXPECT_TRUE(isUuidV4(engine->clientId)) << engine->clientId;
    if (c.content != nullptr)
        EXPECT_EQ(file.loadFileAsString(), engine->clientId);
    else
        EXPECT_TRUE(file.isDirectory()) << "the folder is left alone; the id lives for this run only";
    EXPECT_FALSE(hiddenLeftovers(QuorvantaEngine::appDataFolder()));
}

// notChecked shows that any non-blank text is accepted as an id, with no format check.
INSTANTIATE_TEST_SUITE_P(Cases, StoredClientIdTest,
                         ::testing::Values(StoredIdCase{"padded", "  abc \n", "abc"},
                                           StoredIdCase{"notChecked", "not-a-uuid", "not-a-uuid"},
                                           StoredIdCase{"empty", "", nullptr},
                                           StoredIdCase{"blank", " \t\r\n ", nullptr},
                                           StoredIdCase{"folder", nullptr, nullptr}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

using EngineLogTest = EngineHomeTest;

// After acquire, the log holds the banner, then "engine created", then the config source line and,
// when there are no warnings, the signaling line right after it.
TEST_F(EngineLogTest, StartUpLinesInOrder)
{
    auto engine = QuorvantaEngine::acquire();
    auto lines = linesSince(0);
    const int banner = lines.indexOf("Quorvanta engine");
    ASSERT_GE(banner, 0) << lines.joinIntoString("\n");
    const int created = lines.indexOf("engine created");
    ASSERT_GT(created, banner);
    // Makes sure the line at created + 2 exists before it is indexed.
    ASSERT_LT(created + 2, lines.size());
    EXPECT_EQ(lines[created + 1], "config source : " + juce::String(engine->config.source));
    EXPECT_TRUE(engine->config.warnings.empty());
    EXPECT_EQ(lines[created + 2], "signaling     : " + juce::String(engine->config.signalingWebSocketUrl()));
}

// A missing override file yields at least one warning. Each warning is logged in order as a
// "config warning: " line between the config source line and the signaling line, and at least one
// warning names the missing path.
TEST_F(EngineLogTest, MissingOverrideFileBecomesAWarningLine)
{
    const auto missing = home.getChildFile("nowhere.json").getFullPathName();
    ::setenv("QUORVANTA_CONFIG", missing.toRawUTF8(), 1);
    auto engine = QuorvantaEngine::acquire();
    ASSERT_FALSE(engine->config.warnings.empty());

    auto lines = linesSince(0);
    const int created = lines.indexOf("engine created");
    ASSERT_GE(created, 0);
    int at = created + 1;
    ASSERT_LT(at, lines.size());
    EXPECT_TRUE(lines[at++].startsWith("config source : "));
    for (const auto& warning : engine->config.warnings)
    {
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at++], "config warning: " + juce::String(warning));
    }
    bool namesFile = false;
    for (const auto& warning : engine->config.warnings)
        namesFile = namesFile || juce::String(warning).contains(missing);
    EXPECT_TRUE(namesFile);
    ASSERT_LT(at, lines.size());
    EXPECT_TRUE(lines[at].startsWith("signaling     : "));
}

// Two acquires made while the first is held share one engine, so there is one banner. Releasing
// the last reference writes the shutdown line and clears the current logger. The next acquire
// reopens the log and writes a second banner after the shutdown line.
TEST_F(EngineLogTest, SharedEngineWritesOneBannerAndANewEngineAnother)
{
    {
        auto first = QuorvantaEngine::acquire();
        auto second = QuorvantaEngine::acquire();
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(countLines("Quorvanta engine"), 1);
        EXPECT_EQ(countLines("engine created"), 1);
        EXPECT_EQ(countLines("engine shutting down"), 0);
    }
    EXPECT_EQ(countLines("engine shutting down"), 1);
    EXPECT_EQ(juce::Logger::getCurrentLogger(), nullptr) << "the last engine closes the log";

    auto next = QuorvantaEngine::acquire();
    EXPECT_NE(juce::Logger::getCurrentLogger(), nullptr);
    EXPECT_EQ(countLines("Quorvanta engine"), 2);
    EXPECT_EQ(countLines("engine created"), 2);
    auto lines = linesSince(0);
    // The search for the second banner starts just past the first one.
    const int secondBanner = lines.indexOf("Quorvanta engine", false, lines.indexOf("Quorvanta engine") + 1);
    EXPECT_LT(lines.indexOf("engine shutting down"), secondBanner);
}

// Before any engine exists, the log is filled with 5 MiB of old lines; acquire must cut it to
// roughly its last 4 MiB. The 4096-byte slack above allows for the start-up lines written
// afterwards.
TEST_F(EngineLogTest, LargeOldLogIsTrimmedToItsLastFourMiB)
{
    ASSERT_TRUE(QuorvantaEngine::appDataFolder().createDirectory());
    {
        juce::FileOutputStream out(QuorvantaEngine::logFile());
        ASSERT_TRUE(out.openedOk());
        const juce::String filler = juce::String::repeatedString("x", 1023) + "\n";
        // 5 × 1024 lines of 1024 bytes each (1023 x's plus a newline) make 5,242,880 bytes.
        for (int i = 0; i < 5 * 1024; ++i)
            out << filler;
    }
    auto engine = QuorvantaEngine::acquire();
    const auto size = QuorvantaEngine::logFile().getSize();
    EXPECT_LE(size, 4 * 1024 * 1024 + 4096);
    EXPECT_GT(size, 3 * 1024 * 1024);
    EXPECT_EQ(countLines("engine created"), 1);
}

struct TrustStoreCase
{
    const char* label;
    bool set;
    const char* value;
};

class TrustStoreTest : public EngineHomeTest, public ::testing::WithParamInterface<TrustStoreCase>
{
};

// When SSL_CERT_FILE is set, even to an empty string or a path that does not exist, the engine
// leaves it alone and logs no trust line. When it is unset, the engine sets it to the first
// existing bundle and logs that once.
TEST_P(TrustStoreTest, FilledOnlyWhenUnset)
{
    const auto& c = GetParam();
    if (c.set)
        ::setenv("SSL_CERT_FILE", c.value, 1);
    else
        ::unsetenv("SSL_CERT_FILE");

    auto engine = QuorvantaEngine::acquire();
    const char* after = std::getenv("SSL_CERT_FILE");
    int trustLines = 0;
    for (const auto& line : logLines())
        trustLines += line.startsWith("TLS trust store: ") || line.contains("no CA bundle found") ? 1 : 0;

    if (c.set)
    {
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(after, c.value);
        EXPECT_EQ(trustLines, 0);
        return;
    }
    const auto bundle = firstExistingBundle();
    if (bundle.isEmpty())
        GTEST_SKIP() << "no CA bundle on this machine";
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(juce::String(after), bundle);
    EXPECT_EQ(countLines("TLS trust store: " + bundle), 1);
    EXPECT_EQ(trustLines, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustStoreTest,
                         ::testing::Values(TrustStoreCase{"unset", false, nullptr},
                                           TrustStoreCase{"empty", true, ""},
                                           TrustStoreCase{"chosen", true, "/nonexistent/bundle.pem"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

using AcquireTest = EngineHomeTest;

// Eight threads spin on go so that their acquire calls overlap. All of them must get the same
// pointer, and only one "engine created" line may appear.
TEST_F(AcquireTest, ConcurrentCallersShareOneEngine)
{
    constexpr int callers = 8;
    std::vector<std::shared_ptr<QuorvantaEngine>> got(callers);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            got[static_cast<std::size_t>(i)] = QuorvantaEngine::acquire();
        });
    go.store(true);
    for (auto& t : threads)
        t.join();
    for (const auto& engine : got)
        EXPECT_EQ(engine.get(), got.front().get());
    EXPECT_EQ(countLines("engine created"), 1);
}

// acquire keeps no strong reference of its own. Once the only holder is gone, the weak pointer
// expires and the next acquire creates a second engine.
TEST_F(AcquireTest, ReleasedEngineIsNotKeptAlive)
{
    std::weak_ptr<QuorvantaEngine> watch;
    {
        auto engine = QuorvantaEngine::acquire();
        watch = engine;
        EXPECT_EQ(engine->status, "idle");
        EXPECT_FALSE(engine->running.load());
        // A new engine is idle, not running, and has no engine thread yet.
        EXPECT_FALSE(engine->engineThread.joinable()) << "no thread before the first prepare";
    }
    EXPECT_TRUE(watch.expired());
    auto fresh = QuorvantaEngine::acquire();
    EXPECT_EQ(countLines("engine created"), 2);
}
