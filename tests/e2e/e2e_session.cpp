/*
 * Starts, drives and tears down the processes an end-to-end test needs: dummy JACK servers, a
 * virtual X display, an optional signalling server, a JACK probe serving in a child process, and
 * instances of the stand-alone application. ChildProcess is the fork/exec wrapper each of these
 * owns; it keeps the raw wait status once the child is reaped and stops a child with a chosen
 * signal, then SIGKILL after a grace period. Session builds the pieces in order, records the first
 * problem in failure and stops later steps. Its destructor stops instances, then probes, the
 * signalling server, the display and the JACK servers, and finally deletes the temporary folder.
 * playOn and playAcross connect probe ports to application ports, run a signal, measure what came
 * back and disconnect again.
 */
#include "e2e_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvanta::e2e
{

namespace
{

using namespace std::chrono_literals;

// Creates each prefix of the path in turn, as mkdir -p does. An empty part from a leading or
// doubled slash is skipped but its "/" is kept, so "/tmp/a" makes "/tmp/" and then "/tmp/a/". A
// folder that already exists counts as success. Any other mkdir error returns false at once. New
// folders get mode 0700.
bool makeDirectories(const std::string& path)
{
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/'))
    {
        partial += part + "/";
        if (part.empty())
            continue;
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool writeFile(const std::string& path, const std::string& text)
{
    // Truncates any existing file. The result is the stream state after the write, so a file that
    // cannot be opened gives false.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string readFile(const std::string& path)
{
    // Reads the whole file in binary. A file that cannot be opened yields an empty string, which
    // the callers treat as "no output yet".
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls the condition every 20 ms until it holds or the timeout passes.
template <typename Condition> bool waitFor(std::chrono::milliseconds timeout, Condition condition)
{
    // The deadline uses the steady clock, so changes to the wall clock do not shorten or stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // The condition is checked before the deadline, so a zero timeout still checks it once.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool programExists(const std::string& name)
{
    // Asks the shell's command -v whether the name resolves on PATH. Exit status 0 means found;
    // its output is discarded.
    return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// Wraps text in double quotes and escapes only quotes and backslashes, so a"b becomes "a\"b".
// Other characters are copied unchanged.
std::string jsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Shared by every JackServer start in this process. fetch_add hands each start a distinct number,
// so server names never repeat, even when sessions start on several threads.
std::atomic<int> sessionsMade{0};

} // namespace

std::string sourcePath(const std::string& relative)
{
    // Joins a path relative to the source tree, whose location is fixed when the tests are
    // compiled.
    return std::string(QUORVANTA_SOURCE_DIR) + "/" + relative;
}

std::string applicationPath()
{
    return QUORVANTA_STANDALONE_PATH;
}

// Finds the last "alignment (max " report in the log, then the first "\n  <member> latency=" after
// it, and parses the number that follows. For "...alignment (max 9)\n  bob latency=34.5\n" the
// result for bob is 34.5. Returns -1 when there is no report or the member has no line after it.
// Only the latest report is read.
double reportedArrivalMs(const std::string& log, const std::string& member)
{
    const auto at = log.rfind("alignment (max ");
    const std::string key = "\n  " + member + " latency=";
    const auto line = at == std::string::npos ? at : log.find(key, at);
    if (line == std::string::npos)
        return -1.0;
    return std::strtod(log.c_str() + line + key.size(), nullptr);
}

// Freezes the process with SIGSTOP for the pause and resumes it with SIGCONT. The work happens in
// a forked helper, and the caller blocks until the helper exits. Returns true only when the helper
// was reaped and exited with status 0. A process id of zero or less is refused, because kill would
// then signal a whole process group.
bool stopFor(pid_t process, std::chrono::milliseconds pause)
{
    if (process <= 0)
        return false;
    const auto ms = pause.count();
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
    {
        // Only calls a forked child of a threaded process may make.
        ::kill(process, SIGSTOP);
        // Splits the pause into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
        timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
        nanosleep(&wait, nullptr);
        ::kill(process, SIGCONT);
        // _exit leaves without running the copied process's atexit handlers or stream flushes.
        _exit(0);
    }
    int status = 0;
    // A waitpid interrupted by a signal returns -1 here and counts as failure.
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    // The search restarts one character past each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa". An empty needle counts text.size() + 1 times.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// Counts alignment reports in the log every 100 ms. Returns true once there is at least one report
// and the count has stayed the same for the quiet period. Each new report restarts the quiet
// timer. Returns false when the limit passes first. Each poll rereads the whole log file.
bool waitForSteadyAlignment(const AppInstance& instance, std::chrono::milliseconds quiet,
                            std::chrono::milliseconds limit)
{
    const auto reports = [&instance] { return occurrences(instance.log(), "alignment (max "); };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = reports();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = reports();
        if (now != seen)
        {
            seen = now;
            since = std::chrono::steady_clock::now();
        }
        else if (seen > 0 && std::chrono::steady_clock::now() - since >= quiet)
            return true;
    }
    return false;
}

probe::ClickArrivals clickArrivals(const probe::ProbeSignal& clicks, const std::vector<float>& heard,
                                   std::int64_t window)
{
    // A sample counts as a click when it reaches a quarter of the click's amplitude. At -6 dBFS
    // (about 0.5) the threshold is about 0.125.
    const auto threshold = static_cast<float>(0.25 * probe::dbfsToAmplitude(clicks.levelDbfs));
    const auto arrived =
        probe::findClicks(heard.data(), heard.size(), threshold, static_cast<std::size_t>(0.005 * clicks.sampleRate));
    return probe::matchClicks(clicks.clickFrames, arrived, window);
}

// ---- ChildProcess ----

ChildProcess::~ChildProcess()
{
    // Stops a child that is still running with SIGTERM. If it is not gone within 5 s, it is
    // killed.
    stop(SIGTERM, 5000ms);
}

// Builds argv and the environment, opens the output file and /dev/null, then forks. The child sets
// up its file descriptors and execs. Returns false with error set when argv is empty, a file
// cannot be opened or fork fails. An exec failure shows up only later, as exit status 127.
bool ChildProcess::start(const Options& options, std::string& error)
{
    if (options.argv.empty())
    {
        error = "nothing to run";
        return false;
    }
    // Everything the child needs is built before fork: the child may only exec.
    std::vector<std::string> argv = options.argv;
    std::vector<char*> rawArgv;
    for (auto& a : argv)
        rawArgv.push_back(a.data());
    rawArgv.push_back(nullptr);

    std::vector<std::string> environment;
    // Drops inherited entries named in unsetEnv or in setEnv, then appends the setEnv pairs, so a
    // set variable replaces the inherited one instead of appearing twice.
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        // An entry with no '=' uses the whole entry as its key.
        const std::string key = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const auto& name : options.unsetEnv)
            dropped = dropped || name == key;
        for (const auto& set : options.setEnv)
            dropped = dropped || set.first == key;
        if (!dropped)
            environment.push_back(entry);
    }
    for (const auto& set : options.setEnv)
        environment.push_back(set.first + "=" + set.second);
    std::vector<char*> rawEnv;
    for (auto& e : environment)
        rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);

    // With no output file, stdout and stderr go to /dev/null.
    const std::string output = options.outputFile.empty() ? "/dev/null" : options.outputFile;
    // O_CLOEXEC closes these originals at exec; dup2 clears the flag on the copies placed on 0, 1
    // and 2. O_APPEND lets a relaunch add to the same log instead of overwriting it.
    const int outFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (outFd < 0 || nullFd < 0)
    {
        error = "cannot open " + output + ": " + std::strerror(errno);
        if (outFd >= 0)
            ::close(outFd);
        if (nullFd >= 0)
            ::close(nullFd);
        return false;
    }
    // Taken before fork, so the child can tell whether its parent has already gone.
    const pid_t parent = getpid();
    child = fork();
    if (child < 0)
    {
        error = std::strerror(errno);
        ::close(outFd);
        ::close(nullFd);
        return false;
    }
    if (child == 0)
    {
        // Its own process group, so a Ctrl-C meant for the test runner does not reach it.
        setpgid(0, 0);
        // ...but it goes when the test runner goes, killed or not: a JACK server left behind
        // counts against the machine's few and fails every later session.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, the death signal would never arrive, so the
        // child leaves at once with 127.
        if (getppid() != parent)
            _exit(127);
        // dup2 places passFd on fd 3 without close-on-exec, so the exec'd program can write to
        // descriptor 3, as Xvfb's -displayfd 3 does.
        if (options.passFd >= 0)
            dup2(options.passFd, 3);
        // stdin comes from inputFd or /dev/null. stdout goes to linesFd (the remote probe's answer
        // pipe) or the log. stderr always goes to the log.
        dup2(options.inputFd >= 0 ? options.inputFd : nullFd, STDIN_FILENO);
        dup2(options.linesFd >= 0 ? options.linesFd : outFd, STDOUT_FILENO);
        dup2(outFd, STDERR_FILENO);
        // execvpe returns only on failure, which _exit reports as 127.
        execvpe(rawArgv[0], rawArgv.data(), rawEnv.data());
        _exit(127);
    }
    ::close(outFd);
    ::close(nullFd);
    // Clears the stored status, so a relaunched object does not look as if it had already exited.
    status.reset();
    return true;
}

bool ChildProcess::running()
{
    // Once the child is reaped, status holds its raw wait status and later calls return false
    // without calling waitpid again.
    if (child <= 0 || status)
        return false;
    int raw = 0;
    // WNOHANG makes this a non-blocking check. 0 means still running. A waitpid error returns
    // false and leaves status empty.
    const pid_t done = waitpid(child, &raw, WNOHANG);
    if (done == child)
    {
        status = raw;
        return false;
    }
    return done == 0;
}

// Polls running() every 20 ms. The result is the raw wait status, or empty if the child is still
// running at the timeout.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout)
{
    // With no child, returns whatever status was last recorded; that is empty if the process was
    // never started.
    if (child <= 0)
        return status;
    waitFor(timeout, [this] { return !running(); });
    return status;
}

// Sends the signal only to a child that has not exited, waits up to the grace period, then sends
// SIGKILL and blocks until the child is reaped, retrying waitpid on EINTR. child becomes -1
// afterwards, so later calls send nothing and return the stored status.
std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds grace)
{
    if (child <= 0)
        return status;
    if (running())
    {
        ::kill(child, signal);
        if (!waitExit(grace))
        {
            ::kill(child, SIGKILL);
            int raw = 0;
            while (waitpid(child, &raw, 0) < 0 && errno == EINTR)
            {
            }
            status = raw;
        }
    }
    child = -1;
    return status;
}

// ---- RemoteProbe ----

bool RemoteProbe::launch(const std::string& server, int outputs, int inputs, std::string& error)
{
    // down carries request lines to the probe's stdin, and up carries its stdout lines back.
    // O_CLOEXEC keeps the child from inheriting the ends it does not use.
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0)
    {
        error = std::strerror(errno);
        return false;
    }
    if (pipe2(up, O_CLOEXEC) != 0)
    {
        error = std::strerror(errno);
        ::close(down[0]);
        ::close(down[1]);
        return false;
    }
    ChildProcess::Options options;
    options.argv = {QUORVANTA_JACK_PROBE_PATH, "--serve", "--server", server,
                    "--outputs", std::to_string(outputs), "--inputs", std::to_string(inputs)};
    options.inputFd = down[0];
    options.linesFd = up[1];
    // Closing the child's ends here, after the fork, leaves the parent with one end of each pipe.
    // Then closing toChild ends the probe's input, and the probe exiting gives EOF on fromChild.
    const bool started = process.start(options, error);
    ::close(down[0]);
    ::close(up[1]);
    if (!started)
    {
        ::close(down[1]);
        ::close(up[0]);
        return false;
    }
    toChild = down[1];
    // The FILE* takes over up[0], so answers can be read a line at a time with fgets; fclose in
    // stop closes the descriptor.
    fromChild = fdopen(up[0], "r");
    return fromChild != nullptr;
}

// Launches the probe and reads its first line, retrying every 200 ms until that line is a ready
// event or the timeout passes. A failed attempt is stopped before the next one. A launch error
// (pipe or fork) ends the loop at once without retrying. The ready line supplies the sample rate
// and the output and input port names.
bool RemoteProbe::start(const std::string& server, int outputs, int inputs, std::chrono::milliseconds timeout,
                        std::string& error)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (!launch(server, outputs, inputs, error))
            return false;
        // The first line says whether the probe opened.
        const auto ready = ask(nullptr);
        if (ready.is_object() && ready.value("event", "") == "ready")
        {
            rate = ready.value("sampleRate", 0.0);
            outs = ready.value("outputs", std::vector<std::string>{});
            ins = ready.value("inputs", std::vector<std::string>{});
            return true;
        }
        stop();
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // The last answer is included as JSON; it is {} when the probe sent nothing that
            // parsed.
            error = "the probe could not open on " + server + ": " + ready.dump();
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
}

// Closing the pipes first lets the probe exit by itself. The stop call then sends SIGTERM and, if
// needed, SIGKILL. A second call finds both descriptors already cleared.
void RemoteProbe::stop()
{
    if (toChild >= 0)
        ::close(toChild); // the tool leaves when its input ends
    toChild = -1;
    if (fromChild != nullptr)
        std::fclose(fromChild);
    fromChild = nullptr;
    // The tool leaves when its input ends; one that does not is ended.
    if (!process.waitExit(5000ms))
        process.stop(SIGTERM, 5000ms);
}

// Writes the request as one JSON line, resuming after partial writes and EINTR, then reads one
// answer line. Returns an empty object when the probe is not running, a write fails, or the answer
// does not parse; end of file with no text counts as not parsing.
nlohmann::json RemoteProbe::ask(const nlohmann::json& line)
{
    if (fromChild == nullptr)
        return nlohmann::json::object();
    if (!line.is_null())
    {
        const auto text = line.dump() + "\n";
        for (std::size_t done = 0; done < text.size();)
        {
            const ssize_t n = ::write(toChild, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return nlohmann::json::object();
            done += static_cast<std::size_t>(n);
        }
    }
    std::string answer;
    char buffer[65536];
    // An answer longer than the 64 KiB buffer arrives in several fgets pieces, which are joined
    // until the newline.
    while (std::fgets(buffer, sizeof buffer, fromChild) != nullptr)
    {
        answer += buffer;
        if (!answer.empty() && answer.back() == '\n')
            break;
    }
    // The false argument turns off exceptions, so malformed input comes back as a discarded value
    // instead of throwing.
    const auto parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

std::vector<std::string> RemoteProbe::names(const nlohmann::json& line)
{
    const auto answer = ask(line);
    // A missing "names" field, or an answer that is not an object, gives an empty list.
    return answer.is_object() ? answer.value("names", std::vector<std::string>{}) : std::vector<std::string>{};
}

std::vector<std::string> RemoteProbe::ports(const std::string& pattern, unsigned long flags)
{
    // flags are sent as a plain number for the probe to interpret.
    return names({{"cmd", "ports"}, {"pattern", pattern}, {"flags", flags}});
}

std::vector<std::string> RemoteProbe::connections(const std::string& port)
{
    return names({{"cmd", "connections"}, {"port", port}});
}

bool RemoteProbe::connect(const std::string& source, const std::string& destination, std::string& error)
{
    // An empty answer, from a probe that has gone, has neither "ok" nor "error", so the default
    // message is reported.
    const auto answer = ask({{"cmd", "connect"}, {"from", source}, {"to", destination}});
    if (answer.value("ok", false))
        return true;
    error = answer.value("error", std::string("the probe has gone"));
    return false;
}

void RemoteProbe::disconnect(const std::string& source, const std::string& destination)
{
    ask({{"cmd", "disconnect"}, {"from", source}, {"to", destination}});
}

bool RemoteProbe::run(const std::vector<std::vector<float>>& signals, std::size_t frames,
                      std::chrono::milliseconds timeout, std::string& error)
{
    // The probe is given a timeout; the caller's read blocks until the probe answers or closes its
    // output.
    const auto answer =
        ask({{"cmd", "run"}, {"signals", signals}, {"frames", frames}, {"timeoutMs", timeout.count()}});
    // Recordings, xrun count and cycles are stored even when the run fails, so whatever the probe
    // reported stays available.
    recordings = answer.value("recordings", std::vector<std::vector<float>>{});
    xruns = answer.value("xruns", 0u);
    cycles.clear();
    // Each cycle must be a two-element array of unsigned numbers; any other entry is skipped.
    if (answer.contains("cycles") && answer["cycles"].is_array())
        for (const auto& cycle : answer["cycles"])
            if (cycle.is_array() && cycle.size() == 2)
                cycles.push_back({cycle[0].get<std::uint64_t>(), cycle[1].get<std::uint64_t>()});
    if (answer.value("ok", false))
        return true;
    error = answer.value("error", std::string("the probe has gone"));
    return false;
}

// ---- JackServer ----

bool JackServer::start(const std::string& directory, double sampleRate, int framesPerPeriod, bool inProcessCheck,
                       std::string& error)
{
    // The name combines the process id with the per-process counter, for example
    // quorvanta-e2e-4242-0 and then quorvanta-e2e-4242-1, so concurrent test processes and
    // sessions get separate servers. jackd runs the dummy backend at the given rate and period.
    rate = sampleRate;
    if (!programExists("jackd"))
    {
        error = "jackd is not installed: run scripts/setup";
        return false;
    }
    serverName = "quorvanta-e2e-" + std::to_string(getpid()) + "-" + std::to_string(sessionsMade.fetch_add(1));
    ChildProcess::Options options;
    // The rate is truncated to a whole number: 44100.7 becomes "44100".
    const auto rateText = std::to_string(static_cast<long>(rate));
    options.argv = {"jackd", "-n", serverName, "-d", "dummy", "-r", rateText, "-p", std::to_string(framesPerPeriod)};
    options.outputFile = directory + "/jackd-" + serverName + ".log";
    if (!process.start(options, error))
        return false;
    // Without the in-process check, the server counts as started once it is spawned. For the
    // remote side, the remote probe's retry loop does the waiting instead.
    if (!inProcessCheck)
        return true;
    // Up once a client can open on it.
    const bool up = waitFor(60s, [&] {
        // Returning true when jackd has exited ends the wait early; the check below then reports
        // jackd's log as the error.
        if (!process.running())
            return true;
        probe::JackProbe check;
        std::string ignored;
        return check.open("quorvanta-e2e-check", serverName, ignored);
    });
    if (!up || !process.running())
    {
        error = "the dummy JACK server did not start: " + readFile(options.outputFile);
        return false;
    }
    return true;
}

void JackServer::stop()
{
    process.stop(SIGTERM, 5000ms);
}

// ---- VirtualDisplay ----

bool VirtualDisplay::start(const std::string& directory, std::string& error)
{
    if (!programExists("Xvfb"))
    {
        error = "Xvfb is not installed: run scripts/setup";
        return false;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        error = std::strerror(errno);
        return false;
    }
    // Xvfb picks a free display itself and writes its number to fd 3.
    ChildProcess::Options options;
    // -nolisten tcp keeps the server off the network. The single screen is 2400x1000 at 24-bit
    // depth.
    options.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "2400x1000x24"};
    options.outputFile = directory + "/xvfb.log";
    options.passFd = fds[1];
    const bool started = process.start(options, error);
    ::close(fds[1]);
    if (!started)
    {
        ::close(fds[0]);
        return false;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Non-blocking reads let the loop also watch the 15 s deadline and whether Xvfb is still
    // running, sleeping 20 ms when nothing has arrived.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           process.running())
    {
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0)
            number.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            break;
        else
            std::this_thread::sleep_for(20ms);
    }
    ::close(fds[0]);
    const auto end = number.find('\n');
    // A missing newline or an empty line counts as failure.
    if (end == std::string::npos || end == 0)
    {
        error = "Xvfb did not start: " + readFile(options.outputFile);
        return false;
    }
    // For example, "1\n" gives the display name ":1".
    name = ":" + number.substr(0, end);
    return true;
}

void VirtualDisplay::stop()
{
    process.stop(SIGTERM, 5000ms);
}

// ---- SignallingServer ----

bool SignallingServer::start(const std::string& directory, std::string& error)
{
    const auto script = sourcePath("tools/signalling-server/server.js");
    struct stat info{};
    // Both node and the signalling server's socket.io package must be present before anything is
    // spawned.
    if (stat(sourcePath("tools/signalling-server/node_modules/socket.io").c_str(), &info) != 0 || !programExists("node"))
    {
        error = "node or the signalling server's npm packages are missing: run scripts/setup";
        return false;
    }
    ChildProcess::Options options;
    // Port 0 is passed, and the port actually used is read back from the server's log.
    options.argv = {"node", script, "--port", "0"};
    options.outputFile = directory + "/signalling.log";
    if (!process.start(options, error))
        return false;
    // Polls the log until a "listening " line ends with a newline, so the number after it is
    // complete. atoi starts 10 characters in, just past "listening ". A server that exits first
    // ends the wait, and the check below reports its log.
    const bool listening = waitFor(20s, [&] {
        const auto text = readFile(options.outputFile);
        const auto at = text.find("listening ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos)
            return !process.running();
        port = std::atoi(text.c_str() + at + 10);
        return true;
    });
    if (!listening || port <= 0)
    {
        error = "the signalling server did not start: " + readFile(options.outputFile);
        return false;
    }
    return true;
}

std::string SignallingServer::url() const
{
    // Applications reach the signalling server on loopback only.
    return "http://127.0.0.1:" + std::to_string(port);
}

void SignallingServer::stop()
{
    process.stop(SIGTERM, 5000ms);
}

// ---- AppInstance ----

namespace
{

// The wrapper's text form of a processor state: the state's binary form (magic, length, the XML
// and its terminator) as "<bytes>.<6-bit groups>", least significant bits first.
std::string wrapperStateText(const std::string& xml)
{
    std::string bytes;
    // Writes the 32-bit value in little-endian byte order.
    const auto put32 = [&bytes](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((v >> (8 * i)) & 0xffu);
    };
    put32(0x21324356u);
    // The length counts the trailing zero byte, so "<a/>" is stored as 5.
    put32(static_cast<std::uint32_t>(xml.size() + 1));
    bytes += xml;
    bytes += '\0';
    static const char alphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    std::string text = std::to_string(bytes.size()) + ".";
    // For "<a/>" the binary form is 4 + 4 + 5 = 13 bytes, or 104 bits. That makes 18 six-bit
    // groups after the prefix "13.".
    const std::size_t bits = bytes.size() * 8;
    for (std::size_t at = 0; at < bits; at += 6)
    {
        unsigned group = 0;
        for (std::size_t b = 0; b < 6 && at + b < bits; ++b)
            group |= ((static_cast<unsigned char>(bytes[(at + b) / 8]) >> ((at + b) % 8)) & 1u) << b;
        text += alphabet[group];
    }
    return text;
}

} // namespace

// Writes config.json (the signalling host plus an optional defaults object) and the settings XML
// into the instance's home folder, then launches. Only the options that are set are written. For
// example, room "jam" with bufferMs 20 gives "defaults": {"room": "jam", "dataChannelBufferMs":
// 20}.
bool AppInstance::start(const InstanceOptions& options, const JackServer& jackServer, const std::string& display,
                        std::string& error)
{
    const std::string config = homeDir + "/config.json";
    // Making homeDir/.config also creates homeDir itself.
    if (!makeDirectories(homeDir + "/.config"))
    {
        error = "cannot make " + homeDir;
        return false;
    }
    std::string defaults;
    if (!options.room.empty())
        defaults += "\"room\": " + jsonString(options.room);
    if (!options.displayName.empty())
        defaults += std::string(defaults.empty() ? "" : ", ") + "\"name\": " + jsonString(options.displayName);
    // Uses the same comma rule as the room and name lines above: a separator goes before every
    // entry except the first.
    const auto add = [&defaults](const std::string& key, const std::string& value) {
        defaults += std::string(defaults.empty() ? "" : ", ") + "\"" + key + "\": " + value;
    };
    if (!options.transport.empty())
        add("transport", jsonString(options.transport));
    if (!options.audioQuality.empty())
        add("audioQuality", jsonString(options.audioQuality));
    if (options.bufferMs)
        add("dataChannelBufferMs", std::to_string(*options.bufferMs));
    // An optional bool: an explicit false writes false, and no value writes nothing.
    if (options.recordExecutive)
        add("recordExecutive", *options.recordExecutive ? "true" : "false");
    const std::string document = "{\n    \"signalingHost\": " + jsonString(signalling) +
                                 (defaults.empty() ? "" : ",\n    \"defaults\": {" + defaults + "}") + "\n}\n";

    std::string settings = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    // Writes a JACK device setup at the server's rate, written like "48000.0", with a buffer size
    // of 128.
    if (options.prepareDevice)
        settings += "  <VALUE name=\"audioSetup\">\n"
                    "    <DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" "
                    "audioInputDeviceName=\"system\" audioDeviceRate=\"" +
                    std::to_string(static_cast<long>(jackServer.sampleRate())) +
                    ".0\" audioDeviceBufferSize=\"128\"/>\n"
                    "  </VALUE>\n";
    if (options.muteInput)
        settings += std::string("  <VALUE name=\"shouldMuteInput\" val=\"") + (*options.muteInput ? "1" : "0") +
                    "\"/>\n";
    if (options.windowPosition)
        settings += "  <VALUE name=\"windowX\" val=\"" + std::to_string(options.windowPosition->x) + "\"/>\n" +
                    "  <VALUE name=\"windowY\" val=\"" + std::to_string(options.windowPosition->y) + "\"/>\n";
    // The saved state XML is stored in the wrapper's text form.
    if (!options.savedState.empty())
        settings += "  <VALUE name=\"filterState\" val=\"" + wrapperStateText(options.savedState) + "\"/>\n";
    settings += "</PROPERTIES>\n";
    if (!writeFile(config, document) || !writeFile(settingsPath(), settings))
    {
        error = "cannot write the settings of " + homeDir;
        return false;
    }
    // These choices are kept on the instance, so a relaunch through restartInstance uses them
    // again. bindTo changes only when a bind address is given.
    bindLoopback = options.testBindAddress;
    if (!options.bindAddress.empty())
        bindTo = options.bindAddress;
    traceFill = options.fillTrace;

    return launch(jackServer.name(), display, error);
}

bool AppInstance::launch(const std::string& jackServer, const std::string& display, std::string& error)
{
    const std::string config = homeDir + "/config.json";
    ChildProcess::Options run;
    run.argv = {applicationPath()};
    // HOME points at the instance's own folder. JACK_NO_START_SERVER stops the application from
    // starting its own JACK server, and JACK_DEFAULT_SERVER and DISPLAY point it at the session's
    // server and virtual display.
    run.setEnv = {{"HOME", homeDir},
                  {"QUORVANTA_CONFIG", config},
                  {"JACK_DEFAULT_SERVER", jackServer},
                  {"JACK_NO_START_SERVER", "1"},
                  {"DISPLAY", display}};
    // The XDG and Wayland variables are removed, so none of the test runner's desktop session
    // reaches the application.
    run.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"};
    // The test variables are removed when not wanted, so a value set in the runner's shell does
    // not leak in.
    if (bindLoopback)
        run.setEnv.emplace_back("QUORVANTA_TEST_BIND_ADDRESS", bindTo);
    else
        run.unsetEnv.push_back("QUORVANTA_TEST_BIND_ADDRESS");
    if (traceFill)
        run.setEnv.emplace_back("QUORVANTA_TEST_FILL_TRACE", "1");
    else
        run.unsetEnv.push_back("QUORVANTA_TEST_FILL_TRACE");
    // The log is opened for appending, so output from earlier launches stays in it.
    run.outputFile = homeDir + "/output.log";
    return process.start(run, error);
}

// Polls until a JACK client that was not in the before list has an in_1 port and its output port 1
// has a connection. If several new clients appear, the last one listed is taken. The wait ends
// early if the application exits. On failure the client name is cleared and the error includes the
// application's output log.
bool AppInstance::waitForJackClient(ProbeApi& probe, const std::vector<std::string>& before,
                                    std::chrono::milliseconds timeout, std::string& error)
{
    const bool found = waitFor(timeout, [&] {
        if (!process.running())
            return true;
        // Cleared on each poll, so a client that has gone does not remain selected.
        client.clear();
        for (const auto& name : probe.clients())
            if (std::find(before.begin(), before.end(), name) == before.end())
                client = name;
        // The wrapper connects its ports to the device's once it has opened it.
        return !client.empty() && !probe.ports("^" + client + ":in_1$", 0).empty() &&
               !probe.connections(outputPort(1)).empty();
    });
    if (!found || !process.running())
    {
        error = "the application in " + homeDir + " has no JACK ports: " + readFile(homeDir + "/output.log");
        client.clear();
        return false;
    }
    return true;
}

std::string AppInstance::log() const
{
    // Rereads the whole log file on each call.
    return readFile(logPath());
}

std::string AppInstance::output() const
{
    return readFile(homeDir + "/output.log");
}

bool AppInstance::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    // Rereads the whole log every 20 ms until the text appears.
    return waitFor(timeout, [&] { return log().find(text) != std::string::npos; });
}

// ---- Session ----

Session::Session(const Options& options) : withSignalling(options.signalling)
{
    // A later missing program overwrites an earlier message, so only the last one found is
    // reported.
    for (const char* program : {"jackd", "Xvfb"})
        if (!programExists(program))
            missing = std::string(program) + " is not installed: run scripts/setup";
    struct stat modules{};
    if (withSignalling && (!programExists("node") ||
                           stat(sourcePath("tools/signalling-server/node_modules/socket.io").c_str(), &modules) != 0))
        missing = "node or the signalling server's npm packages are missing: run scripts/setup";
    if (!missing.empty())
    {
        failure = missing;
        return;
    }
    // mkdtemp fills in the XXXXXX in place, leaving the new folder's path in pattern.
    char pattern[] = "/tmp/quorvanta-e2e.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
    {
        failure = "cannot make a temporary folder";
        return;
    }
    // root is set before the remaining checks, so the destructor removes the folder even when a
    // later step fails.
    root = pattern;
    struct stat info{};
    if (stat(applicationPath().c_str(), &info) != 0)
    {
        failure = "the stand-alone application is not built: " + applicationPath();
        return;
    }
    // A positive second rate asks for a second side with its own JACK server at that rate and a
    // probe running as a child process.
    sideCount = options.secondRate > 0.0 ? 2 : 1;
    // Each start function writes failure itself. A failed step returns before the later ones, and
    // the destructor stops whatever did start.
    if (!startSide(sides[0], options.sampleRate, options) || !screen.start(root, failure))
        return;
    if (sideCount == 2 && !startRemoteSide(sides[1], options.secondRate, options))
        return;
    if (withSignalling && !server.start(root, failure))
        return;
}

bool Session::startRemoteSide(Side& side, double rate, const Options& options)
{
    side.isRemote = true;
    // A second period of zero or less falls back to the first side's period.
    const int period = options.secondFramesPerPeriod > 0 ? options.secondFramesPerPeriod : options.jackFramesPerPeriod;
    if (!side.jack.start(root, rate, period, false, failure))
        return false;
    // The JACK server starts without the in-process check; the probe's own retries, for up to 60
    // s, stand in for it.
    return side.remote.start(side.jack.name(), options.probeOutputs, options.probeInputs, 60s, failure);
}

// Opens the in-process probe client with out_1..out_N and in_1..in_M, then ref_out and ref_in, and
// connects ref_out to ref_in. Every run therefore also records the signal passed straight through
// JACK as a reference. playOn treats referenceIn as the count of ordinary inputs.
bool Session::startSide(Side& side, double rate, const Options& options)
{
    if (!side.jack.start(root, rate, options.jackFramesPerPeriod, true, failure))
        return false;
    auto& probe = side.probe;
    std::string error;
    bool ready = probe.open("quorvanta-probe", side.jack.name(), error);
    for (int i = 0; ready && i < options.probeOutputs; ++i)
        ready = probe.addOutput("out_" + std::to_string(i + 1), error) >= 0;
    for (int i = 0; ready && i < options.probeInputs; ++i)
        ready = probe.addInput("in_" + std::to_string(i + 1), error) >= 0;
    if (ready)
    {
        side.referenceOut = probe.addOutput("ref_out", error);
        side.referenceIn = probe.addInput("ref_in", error);
        ready = side.referenceOut >= 0 && side.referenceIn >= 0;
    }
    // Because of short-circuiting, activation and the reference connection happen only when every
    // port was added.
    ready = ready && probe.activate(error) &&
            probe.connect(probe.outputName(static_cast<std::size_t>(side.referenceOut)),
                          probe.inputName(static_cast<std::size_t>(side.referenceIn)), error);
    if (!ready)
        failure = "the probe could not start: " + error;
    return ready;
}

Session::~Session()
{
    // Applications are stopped first, with up to 10 s each, while their JACK servers are still
    // running. The JACK servers go last, after their clients.
    for (auto& instance : instances)
        instance->stop(SIGTERM, 10000ms);
    instances.clear();
    for (auto& side : sides)
    {
        side.probe.close();
        side.remote.stop();
    }
    server.stop();
    screen.stop();
    for (auto& side : sides)
        side.jack.stop();
    // Any value of QUORVANTA_E2E_KEEP keeps the folder and its logs.
    if (!root.empty() && std::getenv("QUORVANTA_E2E_KEEP") == nullptr)
        std::system(("rm -rf '" + root + "'").c_str());
}

std::string Session::signallingUrl() const
{
    // Without a server of its own the application is pointed at a closed loopback port,
    // never at the default server on the internet.
    return withSignalling ? server.url() : "http://127.0.0.1:9";
}

AppInstance* Session::startInstance(const InstanceOptions& options)
{
    // Once any step has failed, no more instances are started.
    if (!failure.empty())
        return nullptr;
    // Home folders are numbered from 1: home-1, home-2 and so on.
    const std::string home = root + "/home-" + std::to_string(++instancesMade);
    auto instance = std::make_unique<AppInstance>(home, signallingUrl());
    // Asking for the second server with only one side places the instance on the first server.
    instance->serverIndex = options.onSecondServer && sideCount == 2 ? 1 : 0;
    auto& side = sides[static_cast<std::size_t>(instance->serverIndex)];
    // This snapshot of JACK clients, taken before launch, is what lets waitForJackClient pick out
    // the new client.
    const auto before = side.api().clients();
    std::string error;
    if (!instance->start(options, side.jack, screen.display(), error) ||
        !instance->waitForJackClient(side.api(), before, 60s, error))
    {
        failure = error;
        // The failed instance is kept so the destructor still stops its process.
        instances.push_back(std::move(instance)); // stopped with the session
        return nullptr;
    }
    instances.push_back(std::move(instance));
    return instances.back().get();
}

// Relaunches with the config and settings files that start wrote, and the bind and trace choices
// it stored. It then waits for a new JACK client just as startInstance does.
bool Session::restartInstance(AppInstance& instance)
{
    auto& side = sides[static_cast<std::size_t>(instance.server())];
    const auto before = side.api().clients();
    std::string error;
    if (!instance.launch(side.jack.name(), screen.display(), error) ||
        !instance.waitForJackClient(side.api(), before, 60s, error))
    {
        failure = error;
        return false;
    }
    return true;
}

bool Session::connect(const std::string& source, const std::string& destination)
{
    std::string error;
    // Connects on the first side's probe only.
    if (!sides[0].probe.connect(source, destination, error))
    {
        failure = error;
        return false;
    }
    return true;
}

Played Session::play(const probe::ProbeSignal& signal, const std::vector<std::string>& destinations,
                     const std::vector<std::string>& sources, std::size_t extraFrames)
{
    return playOn(sides[0], signal, destinations, sources, extraFrames);
}

// Connects probe output 0 to each destination and each source to probe input i. It then plays the
// signal on output 0 and on the reference output together, and measures each recording and the
// reference loop. Everything it tried to connect is disconnected again, whatever the outcome.
Played Session::playOn(Side& side, const probe::ProbeSignal& signal, const std::vector<std::string>& destinations,
                       const std::vector<std::string>& sources, std::size_t extraFrames)
{
    auto& jackProbe = side.probe;
    const int referenceOut = side.referenceOut;
    const int referenceIn = side.referenceIn;
    const auto connect = [&](const std::string& from, const std::string& to) {
        std::string error;
        if (jackProbe.connect(from, to, error))
            return true;
        failure = error;
        return false;
    };
    Played played;
    // Sources must fit in the inputs before ref_in: with ref_in at index 2, at most 2 sources are
    // allowed.
    if (referenceIn < 0 || sources.size() > static_cast<std::size_t>(referenceIn))
    {
        failure = "the probe is not running or has too few inputs";
        return played;
    }
    const auto out = jackProbe.outputName(0);
    bool connected = true;
    // After the first failed connect, the short-circuit skips the rest, and failure keeps that
    // first error.
    for (const auto& destination : destinations)
        connected = connected && connect(out, destination);
    for (std::size_t i = 0; i < sources.size(); ++i)
        connected = connected && connect(sources[i], jackProbe.inputName(i));

    // extraFrames is recorded past the end of the signal and also bounds the lag that measure
    // searches.
    const std::size_t frames = signal.samples.size() + extraFrames;
    const auto maxLag = static_cast<std::int64_t>(extraFrames);
    // The vector reaches as far as the reference output. Only output 0 and the reference output
    // get the signal; the outputs between get empty vectors.
    std::vector<std::vector<float>> signals(static_cast<std::size_t>(referenceOut) + 1);
    signals.front() = signal.samples;
    signals.back() = signal.samples;
    std::string error;
    // The timeout is 5 s plus three times the run's length: 48000 frames at 48 kHz give 8000 ms.
    const auto timeout = std::chrono::milliseconds(
        static_cast<long>(5000.0 + 3000.0 * static_cast<double>(frames) / jackProbe.sampleRate()));
    if (connected && jackProbe.run(signals, frames, timeout, error))
    {
        for (std::size_t i = 0; i < sources.size(); ++i)
        {
            Heard one;
            one.port = sources[i];
            one.samples = jackProbe.recording(i);
            one.measurement = probe::measure(signal, one.samples, maxLag);
            played.sources.push_back(std::move(one));
        }
        played.jack.port = jackProbe.inputName(static_cast<std::size_t>(referenceIn));
        played.jack.samples = jackProbe.recording(static_cast<std::size_t>(referenceIn));
        played.jack.measurement = probe::measure(signal, played.jack.samples, maxLag);
        played.xruns = jackProbe.xrunsDuringRun();
        played.ok = true;
    }
    else if (connected)
    {
        failure = error;
    }
    for (const auto& destination : destinations)
        jackProbe.disconnect(out, destination);
    for (std::size_t i = 0; i < sources.size(); ++i)
        jackProbe.disconnect(sources[i], jackProbe.inputName(i));
    return played;
}

namespace
{

// Each played sample's moment on the clock both servers share, from the cycle it was played in,
// and the recorded sample of that moment, from the cycle that recorded it. A frame a lost cycle
// skipped on either side maps to the nearest one that was there.
std::vector<float> onPlayedTimeline(const std::vector<float>& recorded,
                                    const std::vector<probe::JackProbe::Cycle>& recordCycles, double recordRate,
                                    const std::vector<probe::JackProbe::Cycle>& playCycles, double playRate,
                                    std::size_t frames)
{
    // Returns an empty vector when either cycle list or the recording is empty. Otherwise there is
    // one sample per played frame, and frames with no recorded sample stay 0.
    std::vector<float> aligned;
    if (recordCycles.empty() || playCycles.empty() || recorded.empty())
        return aligned;
    aligned.assign(frames, 0.0f);
    std::size_t p = 0;
    std::size_t r = 0;
    for (std::size_t i = 0; i < frames; ++i)
    {
        // Advances p to the last play cycle whose first frame is at or before frame i.
        while (p + 1 < playCycles.size() && playCycles[p + 1].position <= i)
            ++p;
        const double us =
            static_cast<double>(playCycles[p].us) +
            static_cast<double>(i - std::min<std::uint64_t>(playCycles[p].position, i)) * 1.0e6 / playRate;
        while (r + 1 < recordCycles.size() && static_cast<double>(recordCycles[r + 1].us) <= us)
            ++r;
        // Continuing the example: a record cycle starting at 2,000,000 µs and position 5000, at
        // 44.1 kHz, gives an offset of 0.0005 × 44100 = 22.05, which rounds to 22, so the sample
        // taken is frame 5022.
        const double offset = std::max(us - static_cast<double>(recordCycles[r].us), 0.0) * recordRate / 1.0e6;
        auto at = recordCycles[r].position + static_cast<std::uint64_t>(std::llround(offset));
        if (r + 1 < recordCycles.size())
            at = std::min(at, recordCycles[r + 1].position - 1);
        // Moments before the recording's first cycle, or past the end of the recording, stay
        // silent.
        if (us >= static_cast<double>(recordCycles.front().us) && at < recorded.size())
            aligned[i] = recorded[at];
    }
    return aligned;
}

} // namespace

Played Session::playAcross(int fromServer, const probe::ProbeSignal& signal,
                           const std::vector<std::string>& destinations, int toServer,
                           const std::vector<std::string>& sources, std::size_t extraFrames)
{
    // On a single server this is an ordinary playOn.
    if (fromServer == toServer)
        return playOn(sides[static_cast<std::size_t>(fromServer)], signal, destinations, sources, extraFrames);
    Played played;
    auto& from = sides[static_cast<std::size_t>(fromServer)].api();
    auto& to = sides[static_cast<std::size_t>(toServer)].api();
    std::string error;
    bool connected = true;
    for (const auto& destination : destinations)
        connected = connected && from.connect(from.outputName(0), destination, error);
    for (std::size_t i = 0; connected && i < sources.size(); ++i)
        connected = !to.inputName(i).empty() && to.connect(sources[i], to.inputName(i), error);

    // The recording begins first and runs a lead longer at each end, so the signal lies within it.
    const double lead = 0.3;
    const double recordRate = to.sampleRate();
    const double seconds = static_cast<double>(signal.samples.size() + extraFrames) / signal.sampleRate;
    // Example: 48000 samples at 48 kHz plus 4800 extra frames is 1.1 s. With 0.3 s of lead at each
    // end that is 1.7 s, or 74970 frames at 44.1 kHz, and the timeout is 10100 ms.
    const auto recordFrames = static_cast<std::size_t>((seconds + 2 * lead) * recordRate);
    const auto timeout = std::chrono::milliseconds(static_cast<long>(5000.0 + 3000.0 * (seconds + 2 * lead)));
    bool recorded = false;
    bool playedOk = false;
    std::string recordError;
    if (connected)
    {
        // The recorder plays nothing and only records. It captures locals by reference, and they
        // are read only after join.
        std::thread recorder([&] { recorded = to.run({}, recordFrames, timeout, recordError); });
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(lead * 1000.0)));
        playedOk = from.run({signal.samples}, signal.samples.size() + extraFrames, timeout, error);
        recorder.join();
    }
    if (connected && recorded && playedOk)
    {
        // The signal as the recording's server hears it: the same tone at its own rate.
        auto reference = signal;
        // A tone is regenerated at the recording's rate, with its length scaled to match. Other
        // kinds of signal are used as they are.
        if (signal.kind == probe::SignalKind::Tone && recordRate != signal.sampleRate)
            reference = probe::makeTone(recordRate, signal.frequencyHz, signal.levelDbfs,
                                        static_cast<std::size_t>(static_cast<double>(signal.samples.size()) *
                                                                 recordRate / signal.sampleRate));
        for (std::size_t i = 0; i < sources.size(); ++i)
        {
            Heard one;
            one.port = sources[i];
            one.samples = to.recording(i);
            // The lag window is half the recording, so an arrival anywhere in the first half can
            // be matched.
            one.measurement = probe::measure(reference, one.samples, static_cast<std::int64_t>(recordFrames / 2));
            played.sources.push_back(std::move(one));
        }
        played.xruns = from.xrunsDuringRun() + to.xrunsDuringRun();
        const auto playCycles = from.runCycles();
        const auto recordCycles = to.runCycles();
        for (auto& one : played.sources)
            one.onPlayedTimeline = onPlayedTimeline(one.samples, recordCycles, recordRate, playCycles,
                                                    signal.sampleRate, signal.samples.size() + extraFrames);
        played.ok = true;
    }
    else
    {
        // The playing side's error takes precedence, then the recording side's, then a general
        // message.
        failure = !error.empty() ? error : (!recordError.empty() ? recordError : "the probes could not connect");
    }
    // Disconnects are attempted even for pairs that never connected.
    for (const auto& destination : destinations)
        from.disconnect(from.outputName(0), destination);
    for (std::size_t i = 0; i < sources.size(); ++i)
        to.disconnect(sources[i], to.inputName(i));
    return played;
}

namespace
{
// Plays a short tone again and again until it is heard or the time runs out.
template <typename PlayOnce>
bool pollUntilHeard(double rate, std::chrono::milliseconds timeout, PlayOnce playOnce)
{
    // The tone is 200 ms at 997 Hz and -12 dBFS, played with 50 ms of extra recording.
    const auto tone = probe::makeTone(rate, 997.0, -12.0, static_cast<std::size_t>(0.2 * rate));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto played = playOnce(tone, static_cast<std::size_t>(0.05 * rate));
        // A failed play ends the wait at once; the play has already written failure.
        if (!played.ok)
            return false;
        // The tone counts as heard when the first source's peak is above -40 dBFS.
        if (played.sources.front().measurement.peakDbfs > -40.0)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}
} // namespace

bool Session::waitUntilHeard(const AppInstance& from, int input, const AppInstance& to, int output,
                             std::chrono::milliseconds timeout)
{
    // Two instances on the first server use that side's in-process probe directly. Any other pair
    // goes through playAcross, which falls back to playOn when both are on the second server.
    if (from.server() == to.server() && from.server() == 0)
        return waitUntilHeard(from.inputPort(input), to.outputPort(output), timeout);
    // The tone is made at the sending side's rate.
    const auto rate = sides[static_cast<std::size_t>(from.server())].api().sampleRate();
    return pollUntilHeard(rate, timeout, [&](const probe::ProbeSignal& tone, std::size_t lead) {
        return playAcross(from.server(), tone, {from.inputPort(input)}, to.server(), {to.outputPort(output)}, lead);
    });
}

bool Session::waitUntilHeard(const std::string& destination, const std::string& source,
                             std::chrono::milliseconds timeout)
{
    // The destination is an application input and the source an application output, both on the
    // first server.
    return pollUntilHeard(sides[0].probe.sampleRate(), timeout, [&](const probe::ProbeSignal& tone, std::size_t lead) {
        return play(tone, {destination}, {source}, lead);
    });
}

} // namespace quorvanta::e2e
