/*
 * Runs one shared engine per process: acquire hands out the living engine or makes one. The
 * constructor reads or creates the stored client id, takes a share of the process-wide file
 * logger, points TLS at a CA bundle when none is set, and loads the config defaults into the
 * settings. Each setter changes a setting under settingsMutex, logs it, and passes it to every
 * link through callEveryLink, which copies the link pointers under the peers lock and calls them
 * after it. snapshot copies the peer table under the same lock and asks the links afterwards. The
 * destructor closes the handler gate, leaves the session, joins the engine thread, then gives up
 * its logger share.
 */
#include "QuorvantaEngine.h"

#include "peer/transport_vocabulary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <unistd.h>

namespace
{

namespace logText
{
constexpr const char* welcome = "Quorvanta engine";
constexpr const char* created = "engine created";
constexpr const char* shuttingDown = "engine shutting down";
constexpr const char* configSource = "config source : ";
constexpr const char* configWarning = "config warning: ";
constexpr const char* signaling = "signaling     : ";
constexpr const char* trustStore = "TLS trust store: ";
constexpr const char* noTrustStore = "WARNING: no CA bundle found -- wss:// will fail verification";
constexpr const char* transport = "transport -> ";
constexpr const char* quality = "quality -> ";
constexpr const char* reorderDepth = "reorder depth -> ";
constexpr const char* measuredLatency = "measured input latency -> ";
constexpr const char* measuredLatencyNone = "measured input latency -> none (host block)";
constexpr const char* recordExecutive = "record executive -> ";
constexpr const char* noInheritance = "peers lock: the platform refused priority inheritance (";
constexpr const char* noInheritanceTail = "); on a busy machine the audio thread may wait longer for it";
} // namespace logText

constexpr const char* folderName = "Quorvanta";
constexpr const char* clientIdName = "client-id";
constexpr const char* logName = "quorvanta.log";
constexpr juce::int64 logSizeLimit = 4 * 1024 * 1024;
constexpr double maxMeasuredInputLatencyMs = 2000.0;
constexpr std::array<const char*, 3> caBundles{"/etc/ssl/cert.pem", "/etc/ssl/certs/ca-certificates.crt",
                                               "/etc/pki/tls/certs/ca-bundle.crt"};

// The log every engine shares. Never destroyed: network threads write lines through it, and an
// engine a host never let go must not find it deleted by exit, nor delete it a second time.
struct SharedLog
{
    std::mutex mutex; // guards logger and refs
    std::unique_ptr<juce::FileLogger> logger;
    std::int32_t refs = 0; // live engines that use it
};

SharedLog& sharedLog()
{
    static SharedLog& log = *new SharedLog;
    return log;
}

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

juce::String makeUuidV4()
{
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byteValue(0, 255);

    std::array<std::uint8_t, 16> bytes{};
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(byteValue(generator));
    // Sets the version nibble to 4 and the variant bits to 10, as a version 4 UUID requires; every
    // other bit stays random.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    static constexpr const char* hex = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return juce::String(text);
}

// Written beside the target and renamed over it, so a crash never leaves a half-written id.
void storeClientId(const juce::File& target, const juce::String& id)
{
    const auto folder = target.getParentDirectory();
    if (!folder.createDirectory())
        return;

    // The id in the temp name gives each new id its own temp file, so two processes storing
    // different ids at once do not write into the same one.
    const auto temp = folder.getChildFile("." + target.getFileName() + "-" + id + ".tmp");
    bool written = false;
    {
        juce::FileOutputStream out(temp);
        if (!out.openedOk())
            return;
        // Truncating clears anything a temp file of the same name left behind.
        out.setPosition(0);
        out.truncate();
        written = out.write(id.toRawUTF8(), id.getNumBytesAsUTF8());
        out.flush();
        written = written && out.getStatus().wasOk();
    }
    // On a failed write or rename the temp file is removed and the target is left as it was; the
    // caller still uses the new id for this run, it just is not stored.
    if (!written || std::rename(temp.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        temp.deleteFile();
}

juce::String readOrMakeClientId()
{
    const auto file = QuorvantaEngine::clientIdFile();
    if (file.exists() && !file.isDirectory())
    {
        // Trimmed so a trailing newline is not part of the id; a file that trims to nothing gets a
        // new id written over it.
        const auto stored = file.loadFileAsString().trim();
        if (stored.isNotEmpty())
            return stored;
    }
    const auto id = makeUuidV4();
    storeClientId(file, id);
    return id;
}

void retainLogger()
{
    const auto file = QuorvantaEngine::logFile();
    file.getParentDirectory().createDirectory();

    auto& log = sharedLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Only the first engine opens the file and installs it as the framework's logger; later ones
    // only add to the count.
    if (log.refs++ == 0)
    {
        auto logger = std::make_unique<juce::FileLogger>(file, logText::welcome, logSizeLimit);
        juce::Logger::setCurrentLogger(logger.get());
        log.logger = std::move(logger);
    }
}

void releaseLogger()
{
    auto& log = sharedLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    // The last engine uninstalls the logger before deleting it, so no line is written to a deleted
    // logger; a count at or below 1 ends at 0 either way.
    if (log.refs <= 1)
    {
        log.refs = 0;
        juce::Logger::setCurrentLogger(nullptr);
        log.logger.reset();
    }
    else
    {
        --log.refs;
    }
}

void setUpTrustStore()
{
    // An empty value counts as set: the user chose it.
    if (std::getenv("SSL_CERT_FILE") != nullptr)
        return;
    for (const auto* path : caBundles)
    {
        if (juce::File(path).existsAsFile())
        {
            ::setenv("SSL_CERT_FILE", path, 0);
            juce::Logger::writeToLog(juce::String(logText::trustStore) + path);
            return;
        }
    }
    juce::Logger::writeToLog(logText::noTrustStore);
}

// The host block in seconds, 0 unless both figures are known.
double blockSeconds(double rate, std::int32_t block)
{
    // Example: 512 frames at 48000 Hz gives about 0.0107 s.
    return rate > 0.0 && block > 0 ? block / rate : 0.0;
}

} // namespace

juce::String QuorvantaEngine::Status::reconnecting(int attempt)
{
    return juce::String(reconnectingPrefix) + juce::String(attempt) + reconnectingSuffix;
}

juce::String QuorvantaEngine::Status::disconnected(const juce::String& reason)
{
    return juce::String(disconnectedPrefix) + reason;
}

std::shared_ptr<QuorvantaEngine> QuorvantaEngine::acquire()
{
    static std::mutex mutex; // guards current
    static std::weak_ptr<QuorvantaEngine> current;

    std::lock_guard<std::mutex> lock(mutex);
    // Every caller shares the engine while any caller still holds it; once the last owner lets go,
    // the next call makes a fresh one.
    if (auto living = current.lock())
        return living;
    std::shared_ptr<QuorvantaEngine> made(new QuorvantaEngine());
    current = made;
    return made;
}

QuorvantaEngine::QuorvantaEngine()
{
    clientId = readOrMakeClientId();
    retainLogger();
    // Once per process: every engine of it runs on the same platform.
    static std::atomic<bool> refusalTold{false};
    // A nonzero refusal code means the peers lock runs without priority inheritance; the exchange
    // lets only the first engine in the process log it.
    if (const int refused = peersMutex.refusal(); refused != 0 && !refusalTold.exchange(true))
        juce::Logger::writeToLog(logText::noInheritance + juce::String(std::strerror(refused)) +
                                 logText::noInheritanceTail);
    setUpTrustStore();

    // Loaded with an empty path; config.source, logged below, names where the values came from.
    config = quorvanta::QuorvantaConfig::load("");
    transport = fromUtf8(config.defaults.transport);
    quality = fromUtf8(config.defaults.audioQuality);
    bufferMs = config.defaults.dataChannelBufferMs;
    reorderDepth = config.defaults.reorderDepth;
    autoCatchUp = config.defaults.autoCatchUp;
    recordExecutive = config.defaults.recordExecutive;

    juce::Logger::writeToLog(logText::created);
    juce::Logger::writeToLog(logText::configSource + fromUtf8(config.source));
    for (const auto& warning : config.warnings)
        juce::Logger::writeToLog(logText::configWarning + fromUtf8(warning));
    juce::Logger::writeToLog(logText::signaling + fromUtf8(config.signalingWebSocketUrl()));
}

QuorvantaEngine::~QuorvantaEngine()
{
    juce::Logger::writeToLog(logText::shuttingDown);
    // A handler half-way on the signalling client's or a link's thread finishes first, here,
    // before main can return; none enters after.
    handlerGate->close();
    {
        std::lock_guard<std::mutex> session(sessionMutex);
        leaveLocked();
    }
    // Cleared only after the session is left, so the engine thread's loop ends and can be joined;
    // the logger goes last, so both steps can still log.
    running.store(false);
    if (engineThread.joinable())
        engineThread.join();
    releaseLogger();
}

void QuorvantaEngine::setTransport(const juce::String& newTransport)
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        // An unchanged value returns here: no log line and no call to the links, as in each setter
        // below.
        if (transport == newTransport)
            return;
        transport = newTransport;
    }
    juce::Logger::writeToLog(logText::transport + newTransport);

    const auto wire = newTransport.toStdString();
    callEveryLink([&](quorvanta::QuorvantaPeer& link) { link.setLocalTransportType(wire); });
}

void QuorvantaEngine::setQuality(const juce::String& newQuality)
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (quality == newQuality)
            return;
        quality = newQuality;
    }
    juce::Logger::writeToLog(logText::quality + newQuality);
    // When a signalling client is present, the server gets the new quality by set-data; the links
    // hear it either way.
    poolDirty.store(true);
    if (auto c = currentClient())
        c->emit("set-data", nlohmann::json{{"audioQuality", newQuality.toStdString()}});

    const auto wire = newQuality.toStdString();
    callEveryLink([&](quorvanta::QuorvantaPeer& link) { link.announceAudioQuality(wire); });
}

void QuorvantaEngine::setReorderDepth(int depth)
{
    // Clamped to 0..10 before the compare, so 25 counts as the same setting as 10.
    const auto d = static_cast<std::int32_t>(juce::jlimit(0, 10, depth));
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (reorderDepth == d)
            return;
        reorderDepth = d;
    }
    juce::Logger::writeToLog(logText::reorderDepth + juce::String(d));

    // The stored PeerInfo depths are updated under the peers lock, in the same step that copies
    // the link list.
    callEveryLink([d](quorvanta::QuorvantaPeer& link) { link.setReorderDepth(d); },
                  [&] {
                      for (auto& entry : peers)
                          entry.second.reorderDepth = d;
                  });
}

void QuorvantaEngine::setMeasuredInputLatencyMs(double ms)
{
    // Announced to every member and counted in their alignment: a typo must not skew the room.
    if (!std::isfinite(ms))
        return;
    // Any negative value means not measured and is stored as -1; larger values are capped, so 2500
    // becomes 2000 and -7 becomes -1.
    ms = ms >= 0.0 ? std::min(ms, maxMeasuredInputLatencyMs) : -1.0;
    const double v = ms;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (measuredInputLatencyMs == v)
            return;
        measuredInputLatencyMs = v;
    }
    juce::Logger::writeToLog(ms >= 0.0 ? logText::measuredLatency + juce::String(ms, 2) + " ms"
                                       : juce::String(logText::measuredLatencyNone));

    // Both block arguments get the host block, 0 while the rate or block size is unknown; the
    // measured figure goes in seconds, or stays -1.
    const double block = blockSeconds(sampleRate.load(), blockSize.load());
    const double measured = ms >= 0.0 ? ms / 1000.0 : -1.0;
    callEveryLink([&](quorvanta::QuorvantaPeer& link) { link.setLatencies(block, block, measured); });
}

void QuorvantaEngine::setRecordExecutive(bool on)
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (recordExecutive == on)
            return;
        recordExecutive = on;
    }
    juce::Logger::writeToLog(logText::recordExecutive + juce::String(on ? "on" : "off"));
    poolDirty.store(true);
    callEveryLink([on](quorvanta::QuorvantaPeer& link) { link.setSelfIsListener(on); });
    if (auto c = currentClient())
    {
        juce::String name;
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            // set-data sends the display name along with the listener flag; the name is read under
            // statusMutex.
            name = displayName;
        }
        c->emit("set-data", nlohmann::json{{"name", name.toStdString()}, {"listener", on}});
    }
}

QuorvantaEngine::Snapshot QuorvantaEngine::snapshot() const
{
    Snapshot result;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        result.status = status;
        result.room = room;
        result.socketId = socketId;
    }
    result.sampleRate = sampleRate.load();
    // Flags any rate more than 1 Hz away from 48000; a rate of 0 means not known yet and is never
    // flagged.
    result.sampleRateMismatch = result.sampleRate > 0.0 && std::abs(result.sampleRate - 48000.0) > 1.0;
    result.captureOverflowFrames = captureRing.overflowFrames.load();

    const double localOutputMs = blockSeconds(result.sampleRate, blockSize.load()) * 1000.0;

    // Only copies under the peers lock, which the audio thread waits for: the links are asked,
    // and the labels made, after it. The room for them is made before it.
    std::vector<std::pair<juce::String, std::shared_ptr<quorvanta::QuorvantaPeer>>> asked;
    asked.reserve(maxRoomMembers);
    result.peers.reserve(maxRoomMembers);
    const double now = nowMs();
    {
        std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
        for (const auto& entry : peers)
        {
            PeerInfo copy = entry.second;
            // Example: a level of -20 dB stored 1 s ago shows as -95 dB, and it reaches the -100
            // dB floor after about 1.07 s; a member with no update yet shows -100.
            const auto& stored = entry.second;
            // 75 dB per second of fall since the last level update.
            copy.levelDb = stored.levelTimeMs > 0.0
                               ? std::max(static_cast<float>(stored.levelDb - 75.0 * (now - stored.levelTimeMs) / 1000.0),
                                          -100.0f)
                               : -100.0f;
            const auto link = links.find(entry.first);
            // Null when the member has no link; the loop after the lock skips it. asked and
            // result.peers share indexes.
            asked.emplace_back(entry.first, link != links.end() ? link->second : nullptr);
            addAudioFigures(entry.first, copy, result);
            result.peers.push_back(std::move(copy));
        }
    }

    std::string ours;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        ours = quality.toStdString();
    }
    for (std::size_t i = 0; i < asked.size(); ++i)
    {
        const auto& [id, link] = asked[i];
        if (!link)
            continue;
        probeLink(LinkStep::ask, id);
        auto& copy = result.peers[i];
        copy.pingMs = link->pingMs();
        copy.transportLabel = shortTransportLabel(fromUtf8(link->effectiveTransportType()));
        copy.remoteInputMeasured = link->remoteInputMeasured();
        copy.localOutputMs = localOutputMs;
        // The shown quality is worked out from what the link reports, the stored value, our own
        // setting and whether it is an RTP link.
        copy.audioQuality = effectiveQualityOf(link->remoteAudioQuality(), copy.audioQuality, ours, link->isRtpLink());
    }
    // A link that left meanwhile goes here, after the lock.
    return result;
}

void QuorvantaEngine::callEveryLink(const std::function<void(quorvanta::QuorvantaPeer&)>& call,
                                    const std::function<void()>& underLock)
{
    // Links log and send when told something: the audio thread must not wait for that.
    LinkRefs all;
    {
        // Lets only one caller at a time run through the links; the peers lock inside is held only
        // while copying.
        std::lock_guard<std::mutex> calls(linkCallsMutex);
        {
            std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
            if (underLock)
                underLock();
            // Copies the shared pointers, which keep each link alive through its call even if it
            // leaves the table meanwhile.
            all.assign(links.begin(), links.end());
        }
        for (const auto& [id, link] : all)
        {
            if (!link)
                continue;
            probeLink(LinkStep::call, id);
            call(*link);
        }
    }
    // A link that left meanwhile goes here, after both locks.
}

void QuorvantaEngine::copyLinks(LinkRefs& into) const
{
    std::lock_guard<PriorityInheritingMutex> lock(peersMutex);
    into.assign(links.begin(), links.end());
}

void QuorvantaEngine::probeLink(LinkStep step, const juce::String& memberId) const
{
    // A hook that is empty unless set; it sees each step just before a link is touched.
    if (linkStepProbe)
        linkStepProbe(step, memberId);
}

juce::String QuorvantaEngine::shortTransportLabel(const juce::String& effectiveTransport)
{
    static const std::array<std::pair<const char*, const char*>, 6> labels{{
        {quorvanta::kTransportNativeRtp, "RTP"},
        {quorvanta::kTransportUdp, "UDP"},
        {quorvanta::kTransportUdpV2, "UDP v2"},
        {quorvanta::kTransportTcpLikeV1, "TCP v1"},
        {quorvanta::kTransportTcpLikeV2, "TCP v2"},
        {quorvanta::kTransportTcpLikeV3, "TCP v3"},
    }};
    if (effectiveTransport.isEmpty())
        return "-";
    // Unknown names are shown as they are, and an empty name shows as a dash.
    for (const auto& label : labels)
        if (effectiveTransport == juce::String::fromUTF8(label.first))
            return label.second;
    return effectiveTransport;
}

juce::File QuorvantaEngine::appDataFolder()
{
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile(folderName);
}

juce::File QuorvantaEngine::clientIdFile()
{
    return appDataFolder().getChildFile(clientIdName);
}

juce::File QuorvantaEngine::logFile()
{
    return appDataFolder().getChildFile(logName);
}

double QuorvantaEngine::nowMs()
{
    // The same counter as ClockScheduler::nowMs, so times from both can be compared directly.
    return juce::Time::getMillisecondCounterHiRes();
}
