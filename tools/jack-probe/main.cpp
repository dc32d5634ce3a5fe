// quorvanta-jack-probe: plays a test signal into JACK ports and measures what comes back
// on others, all on JACK's frame clock; prints one JSON object per line.
//
//   quorvanta-jack-probe [--server NAME] [--client NAME] [--signal tone|clicks|chirp]
//       [--frequency HZ] [--level DBFS] [--seconds S] [--click-period-ms MS] [--max-lag-ms MS]
//       [--wait-ms MS] --play PORT... --record PORT...
//   quorvanta-jack-probe --serve [--server NAME] [--client NAME] [--outputs N] [--inputs N]
//
// --serve keeps the probe open and answers JSON lines (serve.cpp), for a test that drives a
// second JACK server.
//
// The probe also plays the signal from its port ref_out into its own ref_in, so JACK's own
// port-to-port latency is measured in the same cycles ("event":"jack").

#include "jack_probe.h"
#include "serve.h"
#include "signal_analysis.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using quorvanta::probe::JackProbe;
using quorvanta::probe::Measurement;
using quorvanta::probe::ProbeSignal;
using quorvanta::probe::SignalKind;

namespace
{

// Settings of one measuring run, filled from the command line; each default holds when its flag is
// absent.
struct Options
{
    // Empty leaves the choice of server to JackProbe::open.
    std::string server;
    std::string client = "quorvanta-probe";
    SignalKind kind = SignalKind::Tone;
    double frequencyHz = 997.0;
    double levelDbfs = -12.0;
    double seconds = 3.0;
    double clickPeriodMs = 100.0;
    // Longest delay searched for; it also lengthens the recording, so 500 ms at 48000 Hz adds
    // 24000 frames.
    double maxLagMs = 500.0;
    // How long, in milliseconds, to wait for the named ports to appear before giving up.
    int waitMs = 10000;
    std::vector<std::string> play;
    std::vector<std::string> record;
};

// Returns 2, the exit status for bad arguments, kept apart from 1 for failures once JACK is
// involved.
int usage(const std::string& problem)
{
    std::cerr << "jack-probe: " << problem << "\n"
              << "usage: quorvanta-jack-probe [--server NAME] [--client NAME] [--signal tone|clicks|chirp]\n"
                 "       [--frequency HZ] [--level DBFS] [--seconds S] [--click-period-ms MS]\n"
                 "       [--max-lag-ms MS] [--wait-ms MS] --play PORT... --record PORT...\n";
    return 2;
}

// Accepts only text that strtod consumes whole and that is finite: "3" passes, "3s" fails as end
// stops at 's', "" fails as end stays at the start, and "inf" or "nan" fail isfinite.
bool parseNumber(const std::string& text, double& value)
{
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && std::isfinite(value);
}

// Builds one JSON line for a measured port; each group of fields appears only when its measurement
// exists, so a tone run has no click fields. lagMs comes from frames: 480 frames at 48000 Hz gives
// 10 ms.
nlohmann::json describe(const std::string& event, const std::string& port, const Measurement& m, double rate)
{
    nlohmann::json line{{"event", event}, {"port", port}, {"peakDbfs", m.peakDbfs}};
    if (m.lag.valid)
    {
        line["lagFrames"] = m.lag.frames;
        line["lagMs"] = 1000.0 * static_cast<double>(m.lag.frames) / rate;
        line["lagPeak"] = m.lag.peak;
    }
    if (m.tone.valid)
    {
        line["frequencyHz"] = m.tone.frequencyHz;
        line["levelDbfs"] = m.tone.levelDbfs;
    }
    // Present whenever any played click was either matched or missed, so a click run always
    // reports its counts.
    if (!m.clicks.lags.empty() || m.clicks.missing > 0)
    {
        line["clicks"] = m.clicks.lags.size();
        line["clicksMissing"] = m.clicks.missing;
        // min_element and max_element are only taken on a non-empty list, where they point at a
        // real element.
        if (!m.clicks.lags.empty())
        {
            line["clickLagFramesMedian"] = quorvanta::probe::median(m.clicks.lags);
            line["clickLagFramesMin"] = *std::min_element(m.clicks.lags.begin(), m.clicks.lags.end());
            line["clickLagFramesMax"] = *std::max_element(m.clicks.lags.begin(), m.clicks.lags.end());
        }
    }
    return line;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // --serve must come first; the rest is read as flag and value pairs, and a trailing flag
    // without a value is dropped by the i + 1 < argc bound.
    if (argc > 1 && std::string(argv[1]) == "--serve")
    {
        int outputs = 1;
        int inputs = 2;
        // atoi gives 0 for text that is not a number, and negative counts are clamped to 0.
        for (int i = 2; i + 1 < argc; i += 2)
        {
            const std::string arg = argv[i];
            if (arg == "--server")
                options.server = argv[i + 1];
            else if (arg == "--client")
                options.client = argv[i + 1];
            else if (arg == "--outputs")
                outputs = std::max(0, std::atoi(argv[i + 1]));
            else if (arg == "--inputs")
                inputs = std::max(0, std::atoi(argv[i + 1]));
            else
                return usage("bad argument " + arg);
        }
        return quorvanta::probe::serveLines(options.server, options.client, outputs, inputs);
    }
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Consumes the next argument by advancing i, so the loop does not read it as a flag; false
        // when the flag is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        auto number = [&](double& out) {
            std::string text;
            return value(text) && parseNumber(text, out);
        };
        std::string text;
        double n = 0.0;
        // Each test falls through when the flag differs or its value is missing or out of range;
        // an argument that passes none of them reaches usage.
        if (arg == "--server" && value(options.server))
            continue;
        if (arg == "--client" && value(options.client))
            continue;
        if (arg == "--signal" && value(text) && quorvanta::probe::kindFromName(text, options.kind))
            continue;
        if (arg == "--frequency" && number(options.frequencyHz) && options.frequencyHz > 0.0)
            continue;
        if (arg == "--level" && number(options.levelDbfs) && options.levelDbfs <= 0.0)
            continue;
        if (arg == "--seconds" && number(options.seconds) && options.seconds > 0.0 && options.seconds <= 600.0)
            continue;
        if (arg == "--click-period-ms" && number(options.clickPeriodMs) && options.clickPeriodMs >= 1.0)
            continue;
        if (arg == "--max-lag-ms" && number(options.maxLagMs) && options.maxLagMs >= 0.0)
            continue;
        // The 600000 ms bound keeps the value inside int before the cast.
        if (arg == "--wait-ms" && number(n) && n >= 0.0 && n <= 600000.0)
        {
            options.waitMs = static_cast<int>(n);
            continue;
        }
        if (arg == "--play" && value(text))
        {
            options.play.push_back(text);
            continue;
        }
        if (arg == "--record" && value(text))
        {
            options.record.push_back(text);
            continue;
        }
        return usage("bad or incomplete argument " + arg);
    }
    if (options.play.empty() || options.record.empty())
        return usage("--play and --record name at least one port each");

    JackProbe probe;
    std::string error;
    if (!probe.open(options.client, options.server, error))
        return std::cerr << "jack-probe: " << error << "\n", 1;
    // out and ref_out become outputs 0 and 1, which the two copies of the signal built below are
    // played on; ref_in is input 0 and the record ports follow it.
    const int signalOut = probe.addOutput("out", error);
    const int referenceOut = probe.addOutput("ref_out", error);
    const int referenceIn = probe.addInput("ref_in", error);
    std::vector<int> recordIns;
    // Skipped once ref_in failed, so error still describes that failure.
    for (std::size_t i = 0; i < options.record.size() && referenceIn >= 0; ++i)
        recordIns.push_back(probe.addInput("in_" + std::to_string(i + 1), error));
    // Any -1 index stops here, and activate is only tried when every port was added.
    if (signalOut < 0 || referenceOut < 0 || referenceIn < 0 ||
        std::find(recordIns.begin(), recordIns.end(), -1) != recordIns.end() || !probe.activate(error))
        return std::cerr << "jack-probe: " << error << "\n", 1;

    // The ports of an application that is still starting may not be there yet.
    std::vector<std::string> wanted = options.play;
    wanted.insert(wanted.end(), options.record.begin(), options.record.end());
    // One deadline for all ports, so waitMs bounds the whole wait, not each port's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
    for (const auto& port : wanted)
        while (probe.ports("^" + port + "$", 0).empty())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::cerr << "jack-probe: no port named " << port << "\n", 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }

    // The && chain stops at the first failed connect, leaving its message in error and trying no
    // further connections.
    bool connected = probe.connect(probe.outputName(referenceOut), probe.inputName(referenceIn), error);
    for (const auto& port : options.play)
        connected = connected && probe.connect(probe.outputName(signalOut), port, error);
    for (std::size_t i = 0; i < options.record.size(); ++i)
        connected = connected && probe.connect(options.record[i], probe.inputName(recordIns[i]), error);
    if (!connected)
        return std::cerr << "jack-probe: " << error << "\n", 1;

    const double rate = probe.sampleRate();
    // For example, 3 s at 48000 Hz gives 144000 frames.
    const auto frames = static_cast<std::size_t>(options.seconds * rate);
    const auto maxLag = static_cast<std::int64_t>(options.maxLagMs * rate / 1000.0);
    ProbeSignal signal;
    switch (options.kind)
    {
    case SignalKind::Tone:
        signal = quorvanta::probe::makeTone(rate, options.frequencyHz, options.levelDbfs, frames);
        break;
    case SignalKind::Clicks:
        // First click at 50 ms (2400 frames at 48000 Hz), then one every clickPeriodMs, 4800
        // frames for 100 ms.
        signal = quorvanta::probe::makeClicks(rate, options.levelDbfs, frames,
                                              static_cast<std::size_t>(0.05 * rate),
                                              static_cast<std::size_t>(options.clickPeriodMs * rate / 1000.0));
        break;
    case SignalKind::Chirp:
        // A sweep from 100 Hz to 8000 Hz that restarts every 250 ms.
        signal = quorvanta::probe::makeChirp(rate, 100.0, 8000.0, options.levelDbfs, frames,
                                             static_cast<std::size_t>(0.25 * rate));
        break;
    }
    // The recording runs on past the signal's end by the longest lag looked for.
    const std::size_t recordFrames = frames + static_cast<std::size_t>(maxLag);
    // The same samples on out and ref_out, so the reference loop and the external path carry one
    // signal in the same cycles.
    std::vector<std::vector<float>> signals(2, signal.samples);
    // Two seconds plus three times the recording's length: 168000 frames at 48000 Hz is 3.5 s,
    // giving 12500 ms.
    const auto timeout = std::chrono::milliseconds(static_cast<long>(2000.0 + 3000.0 * recordFrames / rate));
    if (!probe.run(signals, recordFrames, timeout, error))
        return std::cerr << "jack-probe: " << error << "\n", 1;

    std::cout << nlohmann::json{{"event", "run"},
                                {"signal", quorvanta::probe::kindName(options.kind)},
                                {"sampleRate", rate},
                                {"bufferFrames", probe.bufferFrames()},
                                {"frames", recordFrames},
                                {"startFrame", probe.startFrameTime()},
                                {"xruns", probe.xrunsDuringRun()}}
                     .dump()
              << "\n";
    // Measured on ref_in, this is JACK's own port-to-port delay, to set against the recorded lines
    // that follow.
    std::cout << describe("jack", probe.inputName(referenceIn),
                          quorvanta::probe::measure(signal, probe.recording(referenceIn), maxLag), rate)
                     .dump()
              << "\n";
    for (std::size_t i = 0; i < options.record.size(); ++i)
        std::cout << describe("recorded", options.record[i],
                              quorvanta::probe::measure(signal, probe.recording(recordIns[i]), maxLag), rate)
                         .dump()
                  << "\n";
    return 0;
}
