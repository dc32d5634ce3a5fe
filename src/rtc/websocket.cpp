// All Beast code lives in this one translation unit: it is slow to compile.

#include "rtc/websocket.h"

#include "rtc/callback_slot.h"
#include "rtc/retired_threads.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace rtc
{

namespace
{

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

// Bounds the TCP connect and, for wss, the TLS handshake: the stream's deadline is set again
// before each step and cleared in upgrade(), so the WebSocket handshake and later traffic rely on
// Beast's suggested client timeouts instead.
constexpr auto connectTimeout = std::chrono::seconds(30);
// Bounds a close (and so the destructor) when the other side never answers it.
constexpr auto closeTimeout = std::chrono::seconds(3);

struct Url
{
    // True for wss, which makes Impl::start build the TLS session type and a TLS context.
    bool secure = false;
    std::string host; // without brackets
    // Always digits: either the scheme's default or a value in 1..65535 printed again by
    // std::to_string, so leading zeros are dropped ("080" becomes "80").
    std::string port;
    std::string target;     // path and query, never empty
    std::string hostHeader; // host[:port] as sent in the upgrade request
};

// Picks IP-address or host-name certificate checks in onConnected; for a bracketed URL the host it
// receives is the text inside the brackets.
bool isIpAddress(const std::string& host)
{
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Returns an empty text on success, else what is wrong with the URL.
std::string parseUrl(const std::string& text, Url& url)
{
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos)
        return "invalid WebSocket URL (no scheme): " + text;
    std::string scheme = text.substr(0, schemeEnd);
    // The scheme is compared case-insensitively; the cast to unsigned char keeps std::tolower
    // defined for bytes above 127.
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "ws")
        url.secure = false;
    else if (scheme == "wss")
        url.secure = true;
    else
        return "invalid WebSocket URL (scheme must be ws or wss): " + text;

    const auto authorityStart = schemeEnd + 3;
    auto authorityEnd = text.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string::npos)
        authorityEnd = text.size();
    const std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    // Any '@' rejects the URL; user info is never split off and ignored.
    if (authority.find('@') != std::string::npos)
        return "invalid WebSocket URL (user info is not supported): " + text;

    std::string portText;
    bool bracketed = false;
    // Bracketed IPv6 literal: the brackets are stripped from host, and what follows ']' must be
    // empty or ':' followed by the port.
    if (!authority.empty() && authority.front() == '[')
    {
        const auto close = authority.find(']');
        if (close == std::string::npos)
            return "invalid WebSocket URL (unterminated IPv6 address): " + text;
        url.host = authority.substr(1, close - 1);
        bracketed = true;
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty())
        {
            if (rest.front() != ':')
                return "invalid WebSocket URL (bad authority): " + text;
            portText = rest.substr(1);
        }
    }
    else
    {
        // Unbracketed hosts split at the first colon, so a bare "::1" leaves an empty host and is
        // rejected below, and "a:b:c" fails as a bad port.
        const auto colon = authority.find(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (url.host.empty())
        return "invalid WebSocket URL (no host): " + text;

    const std::string defaultPort = url.secure ? "443" : "80";
    if (portText.empty())
        url.port = defaultPort;
    else
    {
        // Length and digit checks come before strtol, so the conversion cannot overflow and signs
        // or spaces never reach it; "00000" passes these checks but is refused by the range test.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return "invalid WebSocket URL (bad port): " + text;
        const long port = std::strtol(portText.c_str(), nullptr, 10);
        if (port < 1 || port > 65535)
            return "invalid WebSocket URL (bad port): " + text;
        url.port = std::to_string(port);
    }

    std::string target = text.substr(authorityEnd);
    const auto fragment = target.find('#');
    if (fragment != std::string::npos)
        target.erase(fragment);
    if (target.empty() || target.front() != '/')
        target.insert(0, "/");
    url.target = target;

    url.hostHeader = bracketed ? "[" + url.host + "]" : url.host;
    if (url.port != defaultPort)
        url.hostHeader += ":" + url.port;
    return {};
}

// The trust store: $SSL_CERT_FILE when it names a file, else OpenSSL's default paths.
std::string loadTrustStore(ssl::context& context)
{
    // Errors are returned as text, not thrown; Impl::start reports a non-empty result as error
    // plus closed. An empty SSL_CERT_FILE counts as unset.
    const char* file = std::getenv("SSL_CERT_FILE");
    error_code ec;
    if (file && *file)
    {
        context.load_verify_file(file, ec);
        if (ec)
            return std::string("cannot load SSL_CERT_FILE ") + file + ": " + ec.message();
        return {};
    }
    context.set_default_verify_paths(ec);
    if (ec)
        return "cannot load the default trust store: " + ec.message();
    return {};
}

} // namespace

// Threads of WebSockets destroyed from inside their own handler. Made after OpenSSL
// registered its cleanup, so it goes first and joins them while OpenSSL is still there.
impl::RetiredThreads& retiredThreads()
{
    // The static's destructor is registered only after its constructor, and with it
    // OPENSSL_init_ssl, has returned; that registration order is what runs its destruction ahead
    // of OpenSSL's cleanup.
    static struct Holder
    {
        Holder() { OPENSSL_init_ssl(0, nullptr); }
        impl::RetiredThreads threads;
    } holder;
    return holder.threads;
}

// Impl is shared by the WebSocket and its network thread. Public methods only post work to io, use
// the atomics or set callback slots, so tls, session and closeWanted are touched on the network
// thread alone.
struct WebSocket::Impl
{
    // One connection, run on the network thread only. Virtual so that the plain and the TLS
    // stream share one state machine below.
    class Session
    {
    public:
        virtual ~Session() = default;
        virtual void start() = 0;
        virtual void enqueue(Message message) = 0;
        virtual void requestClose() = 0;
    };
    // Defined below; Impl::start instantiates it with either the plain or the TLS WebSocket
    // stream.
    template <typename Stream> class SessionOf;

    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending, such as before open() or after a
    // session has finished; only the task posted by the destructor resets it, which lets the
    // thread end.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    // A separate shared_ptr so it outlives Impl: the thread sets it after releasing its Impl
    // reference, and the retired-thread list can still read it afterwards.
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);

    impl::CallbackSlot<> openHandler;
    impl::CallbackSlot<> closedHandler;
    impl::CallbackSlot<const std::string&> errorHandler;
    impl::CallbackSlot<const Message&> messageHandler;

    // open() swaps this to true, so only the first call posts a start; later calls do nothing,
    // even after a close.
    std::atomic<bool> opened{false};  // open() was called once
    // Read by isOpen() from any thread. A send that passes this check can still be dropped by
    // enqueue if the session leaves Open before the posted task runs.
    std::atomic<bool> connected{false}; // the handshake is done and no close has begun

    // Network thread only.
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<Session> session;
    // Covers close() called before open(): the later start then reports closed without connecting,
    // though a bad URL still reports its error first.
    bool closeWanted = false; // close() arrived before the session existed

    void start(const std::string& text);
    // For failures before any session exists: error, then closed, the same order fail() followed
    // by finish() gives inside a session.
    void reportFailure(const std::string& message)
    {
        errorHandler(message);
        closedHandler();
    }
};

template <typename Stream> class WebSocket::Impl::SessionOf final : public WebSocket::Impl::Session
{
public:
    // Only the TLS stream's next layer differs from a plain tcp_stream; the secure branches in
    // onConnected and onSecured compile only for that instantiation.
    static constexpr bool secure = !std::is_same_v<typename Stream::next_layer_type, beast::tcp_stream>;

    // Extra arguments go straight to the stream: io alone for ws, io and the TLS context for wss.
    template <typename... StreamArgs>
    SessionOf(Impl& state, Url target, StreamArgs&&... streamArgs)
        : owner(state), url(std::move(target)), resolver(owner.io), closeTimer(owner.io),
          stream(std::forward<StreamArgs>(streamArgs)...)
    {
    }

    // The chain is resolve, connect, TLS handshake for wss, then the WebSocket upgrade; each
    // completion moves phase forward and first checks for Done, so a session finished in between
    // ignores late results.
    void start() override
    {
        phase = Phase::Resolving;
        resolver.async_resolve(url.host, url.port, [this](error_code ec, tcp::resolver::results_type results) {
            onResolved(ec, std::move(results));
        });
    }

    void enqueue(Message message) override
    {
        // Messages arriving before Open or after a close was asked for are dropped silently,
        // although send() already returned true for them.
        if (phase != Phase::Open || closeRequested)
            return;
        outgoing.push_back(std::move(message));
        // At most one async_write is in flight; when one is running, onWritten picks up the new
        // message later.
        if (!writing)
            writeNext();
    }

    void requestClose() override
    {
        // Repeat calls are ignored, so close() and the destructor may both reach here.
        if (phase == Phase::Done || phase == Phase::Closing || closeRequested)
            return;
        if (phase != Phase::Open)
        {
            // Still connecting: there is nothing to say goodbye to.
            finish();
            return;
        }
        // enqueue now refuses new messages while queued ones drain; the close frame goes out from
        // onWritten once the queue is empty, and the timer ends the session after closeTimeout if
        // the peer never answers or a write stalls.
        closeRequested = true;
        owner.connected.store(false, std::memory_order_release);
        armCloseTimer();
        if (!writing)
            beginClose();
    }

private:
    enum class Phase
    {
        Idle,
        Resolving,
        Connecting,
        Securing,
        Handshaking,
        Open,
        Closing,
        Done
    };

    // Both stream types share a tcp_stream at the bottom, so deadlines and socket shutdown work
    // the same way for ws and wss.
    beast::tcp_stream& tcpLayer() { return beast::get_lowest_layer(stream); }

    void onResolved(error_code ec, tcp::resolver::results_type results)
    {
        if (phase == Phase::Done)
            return;
        if (ec)
            return fail("cannot resolve " + url.host + ": " + ec.message());
        phase = Phase::Connecting;
        // When the deadline passes, tcp_stream cancels the pending connect, which then reaches
        // onConnected as an error.
        tcpLayer().expires_after(connectTimeout);
        tcpLayer().async_connect(results, [this](error_code connectError, const tcp::endpoint&) {
            onConnected(connectError);
        });
    }

    void onConnected(error_code ec)
    {
        if (phase == Phase::Done)
            return;
        if (ec)
            return fail("cannot connect to " + url.hostHeader + ": " + ec.message());
        if constexpr (secure)
        {
            SSL* handle = stream.next_layer().native_handle();
            bool ok;
            // An address is checked against the certificate's IP entries; a name is sent as SNI
            // and checked as the certificate's host name.
            if (isIpAddress(url.host))
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) == 1;
            else // SNI carries names only, never addresses
                ok = SSL_set_tlsext_host_name(handle, url.host.c_str()) == 1 &&
                     SSL_set1_host(handle, url.host.c_str()) == 1;
            if (!ok)
                return fail("cannot set up TLS verification for " + url.host);
            phase = Phase::Securing;
            tcpLayer().expires_after(connectTimeout);
            stream.next_layer().async_handshake(ssl::stream_base::client,
                                                [this](error_code tlsError) { onSecured(tlsError); });
        }
        else
            upgrade();
    }

    void onSecured(error_code ec)
    {
        if (phase == Phase::Done)
            return;
        if (ec)
        {
            std::string message = "TLS handshake with " + url.hostHeader + " failed: " + ec.message();
            if constexpr (secure)
            {
                // Adds OpenSSL's reason text when certificate verification is what failed the
                // handshake.
                const long result = SSL_get_verify_result(stream.next_layer().native_handle());
                if (result != X509_V_OK)
                    message += std::string(" (") + X509_verify_cert_error_string(result) + ")";
            }
            return fail(message);
        }
        upgrade();
    }

    void upgrade()
    {
        phase = Phase::Handshaking;
        // Clears the connect-phase deadline so it cannot cut off the upgrade or an idle but
        // healthy connection.
        tcpLayer().expires_never();
        stream.set_option(ws::stream_base::timeout::suggested(beast::role_type::client));
        // A larger incoming message fails the read, which onRead reports through the error handler
        // and then closes.
        stream.read_message_max(WebSocket::kMaxMessageBytes);
        stream.async_handshake(url.hostHeader, url.target, [this](error_code ec) { onUpgraded(ec); });
    }

    void onUpgraded(error_code ec)
    {
        if (phase == Phase::Done)
            return;
        if (ec)
            return fail("WebSocket handshake with " + url.hostHeader + " failed: " + ec.message());
        phase = Phase::Open;
        // Set before the open handler runs, so send() called from inside it is accepted.
        owner.connected.store(true, std::memory_order_release);
        owner.openHandler();
        if (phase != Phase::Open) // the handler closed or destroyed us
            return;
        readNext();
    }

    void readNext()
    {
        stream.async_read(incoming, [this](error_code ec, std::size_t) { onRead(ec); });
    }

    void onRead(error_code ec)
    {
        if (phase == Phase::Done)
            return;
        if (ec)
        {
            // A close from the other side, or the end of our own close, is no error.
            if (ec == ws::error::closed || phase == Phase::Closing)
                return finish();
            return fail("WebSocket read failed: " + ec.message());
        }
        Message message;
        // got_text describes the message just read, so binary matches the peer's frame type.
        message.binary = !stream.got_text();
        const auto bytes = incoming.data();
        const auto* begin = static_cast<const std::uint8_t*>(bytes.data());
        message.data.assign(begin, begin + bytes.size());
        // The buffer is emptied before the handler runs so the next read starts clean; the handler
        // gets its own copy in message.
        incoming.consume(incoming.size());
        owner.messageHandler(message);
        // Reading continues while Closing so the end of the close handshake completes the read,
        // which then finishes quietly instead of failing.
        if (phase == Phase::Open || phase == Phase::Closing)
            readNext();
    }

    void writeNext()
    {
        writing = true;
        const Message& front = outgoing.front();
        // The text/binary flag is set just before each write; this holds only because writes never
        // overlap.
        stream.text(!front.binary);
        stream.async_write(asio::buffer(front.data), [this](error_code ec, std::size_t) { onWritten(ec); });
    }

    void onWritten(error_code ec)
    {
        writing = false;
        if (phase == Phase::Done)
            return;
        if (ec)
            return fail("WebSocket write failed: " + ec.message());
        // Popped only after its write completes, since the buffer given to async_write points into
        // this message.
        outgoing.pop_front();
        if (!outgoing.empty())
            writeNext();
        else if (closeRequested && phase == Phase::Open)
            beginClose();
    }

    void beginClose()
    {
        phase = Phase::Closing;
        // The close result is ignored: finish() runs either way, so a failed close still reports
        // closed, not an error.
        stream.async_close(ws::close_code::normal, [this](error_code) { finish(); });
    }

    void armCloseTimer()
    {
        closeTimer.expires_after(closeTimeout);
        // finish() cancels this wait, which completes with an error and is ignored by the check.
        closeTimer.async_wait([this](error_code ec) {
            if (!ec)
                finish();
        });
    }

    void fail(const std::string& message)
    {
        if (phase == Phase::Done)
            return;
        owner.errorHandler(message);
        finish();
    }

    // The one end of every session: drops the socket and reports closed once.
    void finish()
    {
        // fail, the close timer, the close completion and a read error can each arrive here; the
        // Done check keeps closed to a single report.
        if (phase == Phase::Done)
            return;
        phase = Phase::Done;
        owner.connected.store(false, std::memory_order_release);
        outgoing.clear();
        // Cancelling and closing make every pending operation complete with an error, which their
        // handlers drop because phase is already Done.
        resolver.cancel();
        closeTimer.cancel();
        error_code ignored;
        tcpLayer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcpLayer().socket().close(ignored);
        // Runs last, after phase is final, so a handler that calls close() or send() finds
        // requestClose and enqueue ignoring it.
        owner.closedHandler();
    }

    Impl& owner;
    Url url;
    tcp::resolver resolver;
    asio::steady_timer closeTimer;
    Stream stream;
    beast::flat_buffer incoming;
    std::deque<Message> outgoing; // front is being written while writing is true
    bool writing = false;
    bool closeRequested = false;
    Phase phase = Phase::Idle;
};

void WebSocket::Impl::start(const std::string& text)
{
    Url url;
    const std::string problem = parseUrl(text, url);
    if (!problem.empty())
        return reportFailure(problem);
    if (closeWanted) // closed before it could start: report the end all the same
    {
        closedHandler();
        return;
    }
    if (url.secure)
    {
        tls = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        // With peer verification on, a certificate that does not chain to the loaded trust store,
        // or does not match the host set in onConnected, fails the TLS handshake.
        tls->set_verify_mode(ssl::verify_peer);
        const std::string trustProblem = loadTrustStore(*tls);
        if (!trustProblem.empty())
            return reportFailure(trustProblem);
        using Tls = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
        session = std::make_unique<SessionOf<Tls>>(*this, std::move(url), io, *tls);
    }
    else
    {
        using Plain = ws::stream<beast::tcp_stream>;
        session = std::make_unique<SessionOf<Plain>>(*this, std::move(url), io);
    }
    session->start();
}

WebSocket::WebSocket() : impl(std::make_shared<Impl>())
{
    // The thread keeps the state alive, so a WebSocket destroyed from inside its own handler
    // can let the thread finish on its own.
    retiredThreads(); // exists before the first thread
    // The lambda holds its own reference to Impl and drops it after run() returns, so Impl is
    // destroyed on this thread before done is set.
    impl->thread = std::thread([state = impl, done = impl->finished]() mutable {
        state->io.run();
        state.reset();
        OPENSSL_thread_stop(); // as the network thread does: not left to the key destructors
        done->store(true);
    });
}

WebSocket::~WebSocket()
{
    // Cleared first so no user handler runs once destruction has begun, even though the posted
    // close still plays out.
    impl->openHandler.reset();
    impl->closedHandler.reset();
    impl->errorHandler.reset();
    impl->messageHandler.reset();
    // Runs after any earlier posted open or send; requestClose ends the session at once or within
    // closeTimeout, and the work reset lets run() return once nothing is pending.
    asio::post(impl->io, [state = impl.get()] {
        state->closeWanted = true;
        if (state->session)
            state->session->requestClose();
        state->work.reset();
    });
    // Joining from the network thread itself would deadlock, so the thread is handed to the
    // retired list with a stop callback that holds only a weak_ptr and does nothing once the
    // thread has released Impl.
    if (std::this_thread::get_id() == impl->thread.get_id())
    {
        std::weak_ptr<Impl> weak = impl;
        retiredThreads().add(std::move(impl->thread), impl->finished, [weak] {
            if (auto state = weak.lock())
                state->io.stop();
        });
    }
    else
        impl->thread.join();
}

void WebSocket::open(const std::string& url)
{
    if (impl->opened.exchange(true))
        return;
    // The URL is parsed on the network thread; a bad one surfaces through onError and onClosed,
    // never as a throw here.
    asio::post(impl->io, [state = impl.get(), url] { state->start(url); });
}

void WebSocket::close()
{
    asio::post(impl->io, [state = impl.get()] {
        state->closeWanted = true;
        if (state->session)
            state->session->requestClose();
    });
}

bool WebSocket::send(const std::string& text)
{
    // The bytes are copied now and queued later on the network thread, where enqueue may still
    // drop them.
    if (!isOpen())
        return false;
    Message message;
    message.data.assign(text.begin(), text.end());
    asio::post(impl->io, [state = impl.get(), message = std::move(message)]() mutable {
        if (state->session)
            state->session->enqueue(std::move(message));
    });
    return true;
}

bool WebSocket::send(const std::vector<std::uint8_t>& bytes)
{
    if (!isOpen())
        return false;
    Message message;
    message.binary = true;
    message.data = bytes;
    asio::post(impl->io, [state = impl.get(), message = std::move(message)]() mutable {
        if (state->session)
            state->session->enqueue(std::move(message));
    });
    return true;
}

bool WebSocket::isOpen() const
{
    // Acquire pairs with the release stores made by the session on the network thread.
    return impl->connected.load(std::memory_order_acquire);
}

void WebSocket::onOpen(std::function<void()> handler)
{
    impl->openHandler.set(std::move(handler));
}

void WebSocket::onClosed(std::function<void()> handler)
{
    impl->closedHandler.set(std::move(handler));
}

void WebSocket::onError(std::function<void(const std::string&)> handler)
{
    impl->errorHandler.set(std::move(handler));
}

void WebSocket::onMessage(std::function<void(const Message&)> handler)
{
    impl->messageHandler.set(std::move(handler));
}

} // namespace rtc
