// The probe as a child process on one JACK server, driven by JSON lines: the JACK library serves
// one server per process, so a test with two servers keeps one probe in itself and asks this one
// for the other.
//
// Lines in:  {"cmd": "clients"} | {"cmd": "ports", "pattern": P, "flags": F} |
//            {"cmd": "connections", "port": P} | {"cmd": "connect", "from": A, "to": B} |
//            {"cmd": "disconnect", "from": A, "to": B} |
//            {"cmd": "run", "signals": [[...]...], "frames": N, "timeoutMs": T}
// Lines out: {"event": "ready", "sampleRate": R, "outputs": [...], "inputs": [...]} once, then one
//            answer per line in: {"ok": bool, "error": E, "names": [...], "recordings": [[...]...],
//            "xruns": N, "cycles": [[position, us]...] every cycle's first frame and its time
//            on the monotonic clock}

#include "serve.h"

#include "jack_probe.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace quorvanta::probe
{

int serveLines(const std::string& server, const std::string& client, int outputs, int inputs)
{
    using nlohmann::json;
    JackProbe probe;
    std::string error;
    bool ready = probe.open(client, server, error);
    for (int i = 0; ready && i < outputs; ++i)
        ready = probe.addOutput("out_" + std::to_string(i + 1), error) >= 0;
    for (int i = 0; ready && i < inputs; ++i)
        ready = probe.addInput("in_" + std::to_string(i + 1), error) >= 0;
    ready = ready && probe.activate(error);
    if (!ready)
    {
        std::cout << json{{"event", "error"}, {"error", error}}.dump() << std::endl;
        return 1;
    }
    json names{{"event", "ready"}, {"sampleRate", probe.sampleRate()}, {"outputs", json::array()},
               {"inputs", json::array()}};
    for (int i = 0; i < outputs; ++i)
        names["outputs"].push_back(probe.outputName(static_cast<std::size_t>(i)));
    for (int i = 0; i < inputs; ++i)
        names["inputs"].push_back(probe.inputName(static_cast<std::size_t>(i)));
    std::cout << names.dump() << std::endl;

    for (std::string line; std::getline(std::cin, line);)
    {
        json answer{{"ok", true}};
        try
        {
            const auto in = json::parse(line);
            const std::string cmd = in.value("cmd", "");
            if (cmd == "clients")
                answer["names"] = probe.clients();
            else if (cmd == "ports")
                answer["names"] = probe.ports(in.value("pattern", ""), in.value("flags", 0UL));
            else if (cmd == "connections")
                answer["names"] = probe.connections(in.value("port", ""));
            else if (cmd == "connect")
                answer["ok"] = probe.connect(in.value("from", ""), in.value("to", ""), error);
            else if (cmd == "disconnect")
                probe.disconnect(in.value("from", ""), in.value("to", ""));
            else if (cmd == "run")
            {
                const auto signals = in.value("signals", std::vector<std::vector<float>>{});
                const auto frames = in.value("frames", std::size_t{0});
                const std::chrono::milliseconds timeout(in.value("timeoutMs", 10000L));
                answer["ok"] = probe.run(signals, frames, timeout, error);
                answer["recordings"] = json::array();
                for (int i = 0; i < inputs; ++i)
                    answer["recordings"].push_back(probe.recording(static_cast<std::size_t>(i)));
                answer["xruns"] = probe.xrunsDuringRun();
                answer["cycles"] = json::array();
                for (const auto& cycle : probe.runCycles())
                    answer["cycles"].push_back({cycle.position, cycle.us});
            }
            else
            {
                answer["ok"] = false;
                error = "unknown command " + cmd;
            }
        }
        catch (const std::exception& e)
        {
            answer["ok"] = false;
            error = e.what();
        }
        if (!answer["ok"].get<bool>())
            answer["error"] = error;
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}

} // namespace quorvanta::probe
