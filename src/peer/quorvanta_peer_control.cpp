// The control-channel protocol: the envelope, every command read and written, the
// latency exchange with its round-trip time, and the announcements.

#include "peer/quorvanta_peer.h"

#include "audio/opus_encoder_core.h"
#include "json/bounded_json.h"
#include "peer/quorvanta_peer_texts.h"
#include "peer/transport_vocabulary.h"

#include <algorithm>
#include <chrono>

namespace quorvanta
{

namespace text = peer_text;
using nlohmann::json;

namespace
{

// The frame lengths feed the encoder latency that sendSpecPing announces: 960 samples at 48 kHz
// are 20 ms, and 120 samples are 2.5 ms.
constexpr double kRtpEncoderFrameMs = 20.0; // 960-sample frames on the track
constexpr double kDataEncoderFrameMs = 2.5; // 120-sample frames on "audio-channel"
// Caps the excerpt of a client-data payload that goes into the log line.
constexpr std::size_t kClientDataLogBytes = 120;
// Pings every few seconds keep the round-trip samples fresh; a pong lost on the way leaves its
// ping among the unanswered, of which only the last few are kept.
constexpr auto kPingInterval = std::chrono::seconds(2);
// When a ninth ping is noted, the oldest is dropped; a late pong to it then takes the wall-clock
// path in takePong.
constexpr std::size_t kUnansweredPings = 8;

// Wall-clock time in whole milliseconds, as the envelope's "time" carries it.
double nowWholeMs()
{
    // Integer division truncates to whole milliseconds, e.g. 1234567 us gives 1234. The result is
    // an integer held in a double, so takePong can match an echoed time with ==.
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return static_cast<double>(us / 1000);
}

// Typed reads of optional keys: the default when absent, an error when of another type.
std::string stringOr(const json& object, const char* key, const char* fallback)
{
    // A missing key gives the fallback. A present key that is not a string makes get throw, and
    // onControlMessage's outer catch ends the handling of the message.
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    return it->get<std::string>();
}

double numberOr(const json& object, const char* key, double fallback)
{
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    return it->get<double>(); // integers and floating numbers; anything else throws
}

} // namespace

// Copies the channel under the lock and sends outside it. A closed or missing channel drops the
// message silently, and a ping is then not noted either.
void QuorvantaPeer::sendControl(const std::string& command, const json& data)
{
    std::shared_ptr<rtc::DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex);
        channel = controlChannel;
    }
    if (!channel || !channel->isOpen())
        return;
    // The same value goes into the envelope and into the noted ping, so the pong's echoed
    // "origTime" can find the ping exactly.
    const double time = nowWholeMs();
    if (command == text::kCmdSpecPing || command == text::kCmdPing)
    {
        // Noted before the send: on loopback the pong can arrive before send returns.
        const auto sentAt = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        unanswered.push_back({time, sentAt, command == text::kCmdPing});
        if (unanswered.size() > kUnansweredPings)
            unanswered.pop_front();
        // Either kind of ping restarts the interval that sendPingIfDue waits for.
        lastPingAt = sentAt;
    }
    // A failed send is only logged. A ping noted above stays among the unanswered until it ages
    // out.
    try
    {
        const json envelope = {{text::kKeyCommand, command},
                               {text::kKeyData, data},
                               {text::kKeySocket, local.ownSocketId},
                               {text::kKeyTime, time}};
        channel->send(envelope.dump());
    }
    catch (const std::exception& e)
    {
        log(text::kLogControlSendFailed + std::string(e.what()));
    }
}

void QuorvantaPeer::sendSpecPing()
{
    // Takes a snapshot under the lock, so the figures are computed and sent without holding it.
    double input = 0.0;
    double output = 0.0;
    double measured = -1.0;
    bool lossless = false;
    double hold = 0.0;
    bool slave = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        input = inputLatency;
        output = outputLatency;
        measured = measuredInputLatency;
        lossless = sendsLossless;
        hold = midiHoldMs;
        slave = midiSlave;
    }
    double encoderLatency = 0.0;
    // A lossless sender announces zero encoder latency. Otherwise it is the frame length plus the
    // encoder lookahead, and on the track also the converter delay: for example, 2.5 ms plus the
    // lookahead on a data-channel link.
    if (!lossless)
    {
        // On the track our audio is converted to 48 kHz first; that delay is ours to announce.
        const bool rtp = isRtpLink();
        encoderLatency = (rtp ? kRtpEncoderFrameMs + trackConverterMs : kDataEncoderFrameMs) +
                         OpusEncoderCore::MeasuredLookaheadMs(true);
    }
    std::string transport;
    {
        std::lock_guard<std::mutex> lock(mutex);
        transport = localTransport;
    }

    json data = json::object();
    data[text::kKeyEncoderLatency] = encoderLatency;
    data[text::kKeyInputLatency] = input;
    // A negative local figure (-1, none) goes out as null, which handleSpec reads back as -1.
    data[text::kKeyMeasuredInputLatency] = measured >= 0.0 ? json(measured) : json(nullptr);
    // The hold is announced only when slave; otherwise 0.
    data[text::kKeyMidiDelay] = slave ? hold : 0.0;
    data[text::kKeyMidiSlave] = slave;
    data[text::kKeyOutputLatency] = output;
    data[text::kKeyTransportType] = transport;
    sendControl(text::kCmdSpecPing, data);
}

void QuorvantaPeer::setLatencies(double input, double output, double measuredInput)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Exact comparison: when nothing changed, no spec+ping goes out. The same rule holds for
        // setMidiHold and setSendsLossless.
        if (inputLatency == input && outputLatency == output && measuredInputLatency == measuredInput)
            return;
        inputLatency = input;
        outputLatency = output;
        measuredInputLatency = measuredInput;
    }
    sendSpecPing();
}

void QuorvantaPeer::setMidiHold(double holdMs, bool slave)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (midiHoldMs == holdMs && midiSlave == slave)
            return;
        midiHoldMs = holdMs;
        midiSlave = slave;
    }
    sendSpecPing();
}

void QuorvantaPeer::setSendsLossless(bool lossless)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sendsLossless == lossless)
            return;
        sendsLossless = lossless;
    }
    sendSpecPing();
}

void QuorvantaPeer::announceTransportType(const std::string& transport)
{
    sendControl(text::kCmdRemoteTransportType, json{{text::kKeyTransportType, transport}});
}

void QuorvantaPeer::announceAudioQuality(const std::string& quality)
{
    sendControl(text::kCmdRemoteAudioQuality, json{{text::kKeyRemoteAudioQuality, quality}});
}

double QuorvantaPeer::remoteInputLatency() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // A measured figure, when one was announced (0 or more), wins over the configured one.
    return announcedMeasuredInputLatency >= 0.0 ? announcedMeasuredInputLatency : announcedInputLatency;
}

bool QuorvantaPeer::remoteInputMeasured() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return announcedMeasuredInputLatency >= 0.0;
}

double QuorvantaPeer::remoteOutputLatency() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return announcedOutputLatency;
}

double QuorvantaPeer::remoteEncoderLatencyMs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return announcedEncoderLatencyMs;
}

double QuorvantaPeer::remoteMidiHoldMs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return announcedMidiHoldMs;
}

bool QuorvantaPeer::remoteMidiSlave() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return announcedMidiSlave;
}

double QuorvantaPeer::pingMs() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return roundTrip.figure();
}

std::size_t QuorvantaPeer::answeredPings() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return answered;
}

void QuorvantaPeer::sendPingIfDue()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The check and the send are separate steps. When the channel is closed, sendControl notes
        // nothing, so the next call tries again.
        if (std::chrono::steady_clock::now() - lastPingAt < kPingInterval)
            return;
    }
    sendControl(text::kCmdPing, json::object());
}

std::string QuorvantaPeer::remoteAudioQuality() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return remoteQuality;
}

void QuorvantaPeer::answerPong(const json& message)
{
    // A ping without "time" is answered with origTime 0.
    const double origTime = numberOr(message, text::kKeyTime, 0.0);
    sendControl(text::kCmdPong, json{{text::kKeyOrigTime, origTime}});
}

QuorvantaPeer::PongTaken QuorvantaPeer::takePong(double origTime)
{
    // Also rejects NaN. A zero or negative time adds no sample, but the pong is still logged.
    if (!(origTime > 0.0))
        return {true, false};
    const auto arrived = std::chrono::steady_clock::now();
    const double wallNow = nowWholeMs();
    std::lock_guard<std::mutex> lock(mutex);
    // The match is exact on the whole-millisecond time. If two pings went out in the same
    // millisecond, the oldest is taken.
    const auto ping = std::find_if(unanswered.begin(), unanswered.end(),
                                   [origTime](const SentPing& p) { return p.wireTime == origTime; });
    if (ping != unanswered.end())
    {
        // Our own ping, timed on the steady clock: finer than the whole milliseconds of "time",
        // and deaf to steps of the wall clock.
        const double before = roundTrip.figure();
        const bool periodic = ping->periodic;
        // Steady-clock round trip in milliseconds, e.g. 12.4 when the pong arrives 12.4 ms after
        // the ping went out.
        roundTrip.add(std::chrono::duration<double, std::milli>(arrived - ping->sentAt).count());
        unanswered.erase(ping);
        // A ping every few seconds on every link: its answer is logged only when it moved the figure.
        return {!periodic || roundTrip.figure() != before, true};
    }
    // No ping we hold (dropped from the list, or never ours): the envelope's clock. The filter
    // refuses a time in the future or one too long ago to answer anything of ours.
    roundTrip.add(wallNow - origTime);
    return {true, false};
}

void QuorvantaPeer::handleSpec(const std::string& command, const json& message, const json& data)
{
    // Taken before any change, so notifyTransportChanged can compare the old state with the new
    // one.
    const std::string previous = effectiveTransportType();
    const bool hadRemote = !remoteTransportType().empty();

    std::string transport;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // When data is not an object, nothing is stored, but the message is still logged, notified
        // and, for spec+ping, answered.
        if (data.is_object())
        {
            // A figure of the wrong type leaves the stored one; null measured latency means none.
            const auto take = [&data](const char* key, double& into)
            {
                const auto it = data.find(key);
                if (it != data.end() && it->is_number())
                    into = it->get<double>();
            };
            take(text::kKeyInputLatency, announcedInputLatency);
            take(text::kKeyOutputLatency, announcedOutputLatency);
            take(text::kKeyEncoderLatency, announcedEncoderLatencyMs);
            take(text::kKeyMidiDelay, announcedMidiHoldMs);
            const auto measured = data.find(text::kKeyMeasuredInputLatency);
            if (measured != data.end())
                announcedMeasuredInputLatency = measured->is_number() ? measured->get<double>() : -1.0;
            const auto slave = data.find(text::kKeyMidiSlave);
            if (slave != data.end() && slave->is_boolean())
                announcedMidiSlave = slave->get<bool>();
            const auto announced = data.find(text::kKeyTransportType);
            if (announced != data.end() && announced->is_string())
                remoteTransport = announced->get<std::string>();
        }
        transport = remoteTransport;
    }
    log(text::kLogReceived + command + text::kLogTransportIs + transport);
    notifyTransportChanged(previous, hadRemote);
    // Only spec+ping asks for a pong; a plain spec is not answered.
    if (command == text::kCmdSpecPing)
        answerPong(message);
}

void QuorvantaPeer::onControlMessage(const std::string& textMessage)
{
    json message;
    try
    {
        // A message that cannot be parsed is logged and dropped before any state is touched.
        message = parseBoundedJson(textMessage);
    }
    catch (const json::exception& e) // parse_error, and out_of_range for numbers too large for a double
    {
        log(text::kLogBadControlPacket + std::string(e.what()));
        return;
    }

    // A field of the wrong JSON type ends the handling of the message where it is met,
    // without a word; what was already applied stays.
    try
    {
        if (!message.is_object())
            return;
        // A missing command reads as empty and falls through to the unhandled log.
        const std::string command = stringOr(message, text::kKeyCommand, "");
        const auto dataIt = message.find(text::kKeyData);
        // A missing "data" acts as an empty object, so handleSpec changes no figure.
        const json data = dataIt != message.end() ? *dataIt : json::object();

        if (command == text::kCmdSpec || command == text::kCmdSpecPing)
        {
            handleSpec(command, message, data);
        }
        else if (command == text::kCmdPing)
        {
            answerPong(message);
        }
        else if (command == text::kCmdPong)
        {
            if (!data.is_object())
                return;
            // A pong without origTime reaches takePong as 0: it is logged with the current figure
            // but not counted.
            const PongTaken taken = takePong(numberOr(data, text::kKeyOrigTime, 0.0));
            if (taken.logged)
                log(text::kLogPongRtt + std::to_string(static_cast<long long>(pingMs())) + text::kLogMs);
            if (taken.ours)
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++answered;
            }
        }
        else if (command == text::kCmdSignal)
        {
            try
            {
                // A missing "json" key tunnels "{}". Errors from the inner parse or from
                // onRemoteSignal are logged here rather than dropped silently by the outer catch.
                const std::string tunnelled = stringOr(data, text::kKeyJson, "{}");
                onRemoteSignal(parseBoundedJson(tunnelled));
            }
            catch (const std::exception& e)
            {
                log(text::kLogTunnelledFailed + std::string(e.what()));
            }
        }
        else if (command == text::kCmdRemoteTransportType)
        {
            if (!data.is_object())
                return;
            const std::string previous = effectiveTransportType();
            const bool hadRemote = !remoteTransportType().empty();
            // A missing transportType stores an empty string, which clears what the peer had
            // announced.
            const std::string announced = stringOr(data, text::kKeyTransportType, "");
            {
                std::lock_guard<std::mutex> lock(mutex);
                remoteTransport = announced;
            }
            log(text::kLogRemoteTransportType + announced);
            notifyTransportChanged(previous, hadRemote);
        }
        else if (command == text::kCmdRemoteAudioQuality)
        {
            if (!data.is_object())
                return;
            const std::string quality = stringOr(data, text::kKeyRemoteAudioQuality, "");
            bool changed = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The comparison comes before the overwrite. The callback runs outside the lock
                // and only on a real change.
                changed = quality != remoteQuality;
                remoteQuality = quality;
            }
            log(text::kLogRemoteAudioQuality + quality);
            if (changed && callbacks.onRemoteQualityChanged)
                callbacks.onRemoteQualityChanged(remoteId);
        }
        else if (command == text::kCmdClientData)
        {
            // At most kClientDataLogBytes of the payload are logged.
            log(text::kLogClientData + jsonExcerpt(data, kClientDataLogBytes));
        }
        else if (command == text::kCmdNegotiate)
        {
            log(text::kLogNegotiate);
        }
        else if (command == text::kCmdClearLog)
        {
        }
        else
        {
            // Commands not matched above are logged by name, and so is the empty one from a
            // missing key. Clear-log matches above and is accepted without action.
            log(text::kLogUnhandled + command + "'");
        }
    }
    catch (const std::exception&)
    {
    }
}

} // namespace quorvanta
