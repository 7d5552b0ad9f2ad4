// qivweb's server: connections, requests, the page's WebSockets and the tick
// that reads the books and pushes them (http_server.h states the limits).
#include "web/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "port/port.h"
#include "web/auth.h"
#include "web/books.h"
#include "web/live_view.h"
#include "web/metrics.h"
#include "web/page_json.h"
#include "web/panel_texts.h"

namespace qiv::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// The handler does nothing but set this flag, since little else is allowed inside a signal
// handler. The timer in schedule() looks at it before each tick.
volatile std::sig_atomic_t g_stop = 0;
void onStopSignal(int) { g_stop = 1; }

void logLine(const std::string& s) { std::fprintf(stderr, "qivweb: %s\n", s.c_str()); }

// A page connection as the tick sees it, whatever stream it runs on.
class Page : public std::enable_shared_from_this<Page> {
 public:
  virtual ~Page() = default;
  // The text is shared and constant, so one message built in a tick can wait in the queues of many
  // pages without a copy for each.
  virtual void send(std::shared_ptr<const std::string> text) = 0;
  virtual void close() = 0;
  std::optional<StreamKey> view;  // the stream it views
  uint64_t lastRow = 0;           // the newest row index it was sent
  bool greeted = false;           // hello, history and a state sent
};

// The handlers of io run on the one thread that calls run(), so sessions, the listener and the
// tick use these members without locks. Sessions hold a plain reference to the App, which
// runServer owns.
struct App {
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  bool tlsOn = false;
  std::optional<AuthFile> auth;
  LoginLimiter limiter;
  Books books;
  History history;
  LiveView live;
  // The key is the whole request target, compared as it stands.
  std::map<std::string, std::pair<std::string, const char*>> files;  // path -> body, type
  std::string hello;
  int connections = 0;
  // Weak, so this list keeps no page alive; a page lives by the operations it has pending. An
  // entry expires when the last of them ends, and the next tick removes it.
  std::vector<std::weak_ptr<Page>> pages;
  uint64_t failedLogins = 0, limitedLogins = 0;
  // These three describe the last state message built for the pages; tick() compares with them to
  // decide whether a new one is due.
  uint32_t lastSeq = 0;
  uint64_t lastStateMs = 0;
  bool lastHave = false;

  // Expired entries stay in the list until the next tick, so they are left out here and the size
  // of the list is not used.
  uint32_t livePages() {
    uint32_t n = 0;
    for (auto& w : pages) n += !w.expired();
    return n;
  }
  WebCounts counts() {
    WebCounts c;
    c.failedLogins = failedLogins;
    c.limitedLogins = limitedLogins;
    c.pages = livePages();
    c.reads = live.readCounts();
    return c;
  }
};

// ---- Responses ---------------------------------------------------------------

void commonHeaders(App& app, Response& res) {
  res.set(http::field::server, "qivweb");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  // Scripts, styles, images and connections may come only from the page's own origin, and inline
  // script or style is blocked. Anything the page needs must therefore be among the served files.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
          "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // Sent only over TLS, since browsers ignore this header on plain HTTP. The age is 365 days of
  // 86400 seconds.
  if (app.tlsOn) res.set("Strict-Transport-Security", "max-age=31536000");
}

// A status with an empty body: the request gets nothing else.
Response nothing(App& app, const Request& req, http::status status) {
  Response res{status, req.version()};
  commonHeaders(app, res);
  // onRead() takes this as the sign to end the connection, so a refused client has to connect anew
  // for its next try.
  res.keep_alive(false);
  res.content_length(0);
  return res;
}

Response content(App& app, const Request& req, const std::string& body, const char* type) {
  Response res{http::status::ok, req.version()};
  commonHeaders(app, res);
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    // A HEAD answer states the length the body would have but sends none; prepare_payload() would
    // set the length from the empty body.
    res.content_length(body.size());
  } else {
    res.body() = body;
    res.prepare_payload();
  }
  return res;
}

// What a request comes to: a response, or a WebSocket to accept.
struct Decision {
  std::optional<Response> response;
  // Either this is true or `response` is set, on each way out of decide(); onRead() reads the
  // response without a further check when this is false.
  bool upgrade = false;
};

// Gives the first field of that name, or "" when there is none. A repeated field can't be seen
// here, which is why decide() also counts Host, Origin and Authorization.
std::string headerValue(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string() : std::string(it->value());
}

// The order matters: Host and Origin first, then the login, and the target last. Without a valid
// login an unknown path gets the same 401 as a known one, so the answer doesn't tell which paths
// exist.
Decision decide(App& app, const Request& req, const std::string& peer) {
  Decision d;
  const std::string host = headerValue(req, http::field::host);
  const std::string origin = headerValue(req, http::field::origin);
  if (req.count(http::field::host) != 1 || host.empty()) {
    d.response = nothing(app, req, http::status::bad_request);
    return d;
  }
  // Without an auth file only a loopback Host is served: a page of another
  // site that a name of its own brings here (DNS rebinding) gets nothing.
  if (!app.auth && !loopbackHost(host)) {
    d.response = nothing(app, req, http::status::forbidden);
    return d;
  }
  // A missing Origin passes here, because browsers leave it out of ordinary page loads and
  // scrapers don't send it. The WebSocket branch below is stricter.
  if (req.count(http::field::origin) > 1 || (!origin.empty() && !sameOrigin(origin, host, app.tlsOn))) {
    d.response = nothing(app, req, http::status::forbidden);
    return d;
  }
  if (app.auth) {
    const uint64_t now = port::monotonicMs();
    // Asked before the credentials are looked at: while a peer is blocked, even the right password
    // gets 429. The peer is the address without its port, so connecting again doesn't lift the
    // block.
    if (app.limiter.blocked(peer, now)) {
      ++app.limitedLogins;
      Response res = nothing(app, req, http::status::too_many_requests);
      res.set(http::field::retry_after, "60");
      d.response = std::move(res);
      return d;
    }
    std::string who;
    // With two Authorization fields it would be unclear which one counts, so the request is taken
    // as malformed and neither is checked.
    const AuthResult r = req.count(http::field::authorization) > 1
                             ? AuthResult::Malformed
                             : app.auth->check(headerValue(req, http::field::authorization), now, &who);
    if (r != AuthResult::Ok) {
      // A browser's first request carries no credentials; it sends them after this 401 asks.
      // Counting a missing login as a failure would lock out ordinary visitors.
      if (r != AuthResult::Missing) {
        ++app.failedLogins;
        const int n = app.limiter.failed(peer, now);
        logLine("failed login from " + peer + (who.empty() ? std::string(" (malformed credentials)") : " as " + who) +
                "; " + std::to_string(n) + " in the last minute" +
                (n >= LoginLimiter::kMaxFailures ? ", refused for 60 s" : ""));
      }
      Response res = nothing(app, req, http::status::unauthorized);
      // Without WWW-Authenticate the browser would not ask for a login; the charset tells it to
      // encode name and password as UTF-8.
      res.set(http::field::www_authenticate, "Basic realm=\"qivweb\", charset=\"UTF-8\"");
      d.response = std::move(res);
      return d;
    }
  }
  const bool get = req.method() == http::verb::get, head = req.method() == http::verb::head;
  const std::string target(req.target());
  if (target == "/ws" && get && websocket::is_upgrade(req)) {
    // An Origin from elsewhere was refused above, so one that is present here is our own, and only
    // its absence is left to check.
    if (origin.empty()) {  // a browser always sends one: a page of ours has ours
      d.response = nothing(app, req, http::status::forbidden);
    } else if (static_cast<int>(app.livePages()) >= kMaxPages) {
      d.response = nothing(app, req, http::status::service_unavailable);
    } else {
      d.upgrade = true;
    }
    return d;
  }
  if (!get && !head) {
    d.response = nothing(app, req, http::status::not_found);
    return d;
  }
  if (target == "/metrics") {
    // The scrape reads the block itself, since with no page open the tick does so just once a
    // second.
    app.books.refresh();
    d.response = content(app, req, renderMetrics(app.books, app.counts()), "text/plain; version=0.0.4; charset=utf-8");
    return d;
  }
  // An exact look-up in the table filled at the start. Nothing is decoded or cut off, so a target
  // with a query string is a different key.
  auto f = app.files.find(target);
  if (f == app.files.end()) {
    d.response = nothing(app, req, http::status::not_found);
    return d;
  }
  d.response = content(app, req, f->second.first, f->second.second);
  return d;
}

// ---- Streams: plain TCP or TLS -----------------------------------------------

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Counts a connection for as long as it lives.
struct ConnectionSlot {
  App& app;
  // The count goes up here and down in the destructor, however a session ends. Copying is ruled
  // out, since a copy would lower the count twice for one rise.
  explicit ConnectionSlot(App& a) : app(a) { ++app.connections; }
  ~ConnectionSlot() { --app.connections; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

// ---- The page's WebSocket ----------------------------------------------------

void handleCommand(App& app, Page& page, const std::string& text);

template <class Stream>
class PageSession : public Page {
 public:
  // Takes a slot of its own while the HttpSession still holds one. onRead() gives that one back at
  // once, on the same thread, so the listener doesn't see the connection counted twice.
  PageSession(App& app, Stream&& stream) : app_(app), slot_(app), ws_(std::move(stream)) {}

  void accept(Request req) {
    // The HTTP deadline on the socket has to be switched off, or it would cut the WebSocket in the
    // middle of its life. The WebSocket's own timeouts, set next, take over.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = std::chrono::seconds(kIdleSeconds);
    // Pings go out on a quiet connection, so a page that says nothing but answers them stays open,
    // and one that has vanished is dropped after the idle time.
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "qivweb"); }));
    // A longer message makes the read fail, which ends the session through the error branch of
    // read().
    ws_.read_message_max(kMaxPageCommand);
    ws_.text(true);
    auto self = std::static_pointer_cast<PageSession>(shared_from_this());
    ws_.async_accept(req, [self](error_code ec) {
      if (ec) return;
      // The page joins the list only after the handshake, so the tick doesn't send on a stream
      // that has not been accepted.
      self->app_.pages.push_back(self);
      self->read();
    });
  }

  // The queue is there because a WebSocket stream allows one write at a time. If a write is
  // running, the text waits and writeNext() takes it up; otherwise the write starts here.
  void send(std::shared_ptr<const std::string> text) override {
    if (closed_) return;
    if (queue_.size() >= kMaxQueued) {  // it does not keep up: let it go; it connects again
      close();
      return;
    }
    queue_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void close() override {
    if (closed_) return;
    // Set before the close begins, so a second close() or a later send() returns at once and no
    // more than one close frame is started from here.
    closed_ = true;
    queue_.clear();
    auto self = std::static_pointer_cast<PageSession>(shared_from_this());
    ws_.async_close(websocket::close_code::going_away, [self](error_code) {});
  }

 private:
  // One read is pending at a time, and its handler holds the session. After an error no new read
  // begins, so the session goes once its other operations have ended.
  void read() {
    auto self = std::static_pointer_cast<PageSession>(shared_from_this());
    ws_.async_read(in_, [self](error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        return;
      }
      // Commands are text; a binary message ends the connection with the bad payload code.
      if (!self->ws_.got_text()) {
        self->closed_ = true;
        self->ws_.async_close(websocket::close_code::bad_payload, [self](error_code) {});
        return;
      }
      const std::string text = beast::buffers_to_string(self->in_.data());
      // The buffer is emptied before the next read, which would otherwise append its message to
      // this one.
      self->in_.consume(self->in_.size());
      handleCommand(self->app_, *self, text);
      self->read();
    });
  }

  // Each finished write calls this again, so messages leave in the order of send(). When the queue
  // runs empty writing_ falls, and the next send() has to start the chain anew.
  void writeNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = std::static_pointer_cast<PageSession>(shared_from_this());
    ws_.async_write(asio::buffer(*queue_.front()), [self](error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      if (!self->queue_.empty()) self->queue_.pop_front();
      self->writeNext();
    });
  }

  App& app_;
  ConnectionSlot slot_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closed_ = false;
};

void sendTo(Page& page, const std::string& text) { page.send(std::make_shared<const std::string>(text)); }

// Each way through sends one viewJson answer, so the page learns what became of its command. A
// refused command leaves the view it had before as it was.
void handleCommand(App& app, Page& page, const std::string& text) {
  PageCommand cmd;
  std::string why;
  if (!parsePageCommand(text, &cmd, &why)) {
    sendTo(page, viewJson(nullptr, why.c_str()));
    return;
  }
  if (cmd.viewOff) {
    page.view.reset();
    sendTo(page, viewJson(nullptr, nullptr));
    return;
  }
  // Judged by the books as last refreshed; tick() asks the same question again for as long as the
  // view stands.
  const std::string refusal = viewRefusal(app.books, cmd.key);
  if (!refusal.empty()) {
    sendTo(page, viewJson(&cmd.key, refusal.c_str()));
    return;
  }
  // At most kMaxLiveStreams streams are read at once, whoever views them.
  std::vector<StreamKey> viewed;
  // Gathers the distinct streams of the other pages. This page's present view is left out, since
  // the new one would replace it: if others view A, A and B, the list holds two.
  for (auto& w : app.pages)
    if (auto p = w.lock(); p && p.get() != &page && p->view &&
                           std::find(viewed.begin(), viewed.end(), *p->view) == viewed.end())
      viewed.push_back(*p->view);
  // A stream that someone views already takes no further place, so the limit applies only to one
  // that would be new to the list.
  if (std::find(viewed.begin(), viewed.end(), cmd.key) == viewed.end() &&
      static_cast<int>(viewed.size()) >= kMaxLiveStreams) {
    sendTo(page, viewJson(&cmd.key, "other pages view as many streams as qivweb reads at once"));
    return;
  }
  page.view = cmd.key;
  // Row indexes belong to one view, so a new one starts from 0 and not from the rows of the stream
  // before.
  page.lastRow = 0;
  sendTo(page, viewJson(&cmd.key, nullptr));
}

// ---- HTTP connections --------------------------------------------------------

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // The slot sits behind a pointer so that it can be given back at an upgrade, before this session
  // is destroyed.
  HttpSession(App& app, Stream&& stream, std::string peer)
      : app_(app), slot_(std::make_unique<ConnectionSlot>(app)), stream_(std::move(stream)), peer_(std::move(peer)) {}

  // The deadline covers the TLS handshake, so a client that connects and stays silent doesn't hold
  // its slot for good. After a failed handshake nothing holds the session and it ends.
  void start() {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(kIdleSeconds));
    if constexpr (kIsTls<Stream>) {
      auto self = this->shared_from_this();
      stream_.async_handshake(ssl::stream_base::server, [self](error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A parser serves one message, so each request on a kept connection gets a fresh one. The
    // buffer stays, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // No request here has a use for a body; one that announces a body fails in the parser and gets
    // the 400 from onRead().
    parser_->body_limit(0);
    // Starts again for each request, so it limits both the idle wait between requests and the time
    // a slow client may take to send one.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(kIdleSeconds));
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    // The peer has gone or ran out of time, so there is no one to answer and the connection is
    // just ended.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      shutdown();
      return;
    }
    if (ec) {  // malformed: a 400 and the end of the connection
      // The parser holds no complete request to answer, so an empty one stands in and supplies the
      // HTTP version, 1.1.
      Request req;
      req.version(11);
      write(nothing(app_, req, http::status::bad_request), true);
      return;
    }
    Request req = parser_->release();
    Decision d = decide(app_, req, peer_);
    if (d.upgrade) {
      // The stream moves to the page, and this session must not use it afterwards. It starts
      // nothing more, so it ends when this handler returns.
      auto page = std::make_shared<PageSession<Stream>>(app_, std::move(stream_));
      slot_.reset();  // the page counts itself
      page->accept(std::move(req));
      return;
    }
    // A kept connection serves at most 100 requests: answers 1 to 99 leave it open and the 100th
    // closes it. A response that already asks to close does so whatever the count.
    const bool close = !d.response->keep_alive() || ++served_ >= 100;
    write(std::move(*d.response), close);
  }

  void write(Response res, bool close) {
    if (close) res.keep_alive(false);
    // The write goes on after this function returns, so the handler holds the response as well as
    // the session. The next read starts only once the answer is out, and the deadline from read()
    // still covers the write.
    auto sp = std::make_shared<Response>(std::move(res));
    auto self = this->shared_from_this();
    http::async_write(stream_, *sp, [self, sp, close](error_code ec, size_t) {
      if (ec || close) {
        self->shutdown();
        return;
      }
      self->read();
    });
  }

  void shutdown() {
    if constexpr (kIsTls<Stream>) {
      // The TLS goodbye waits for the peer, so it gets two seconds of its own. The socket is
      // closed afterwards whether the peer answered or not.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      auto self = this->shared_from_this();
      stream_.async_shutdown([self](error_code) { beast::get_lowest_layer(self->stream_).close(); });
    } else {
      error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.close();
    }
  }

  App& app_;
  std::unique_ptr<ConnectionSlot> slot_;
  Stream stream_;
  // The size is a ceiling: the buffer refuses to grow past it, which bounds the memory a
  // connection can take before its request is parsed.
  beast::flat_buffer buffer_{kMaxHeader + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string peer_;
  int served_ = 0;
};

// ---- Accepting ---------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(App& app, tcp::acceptor&& acceptor) : app_(app), acceptor_(std::move(acceptor)) {}
  // Each accept starts the next, so one is pending at a time. Only a closed acceptor ends the
  // chain; after any other error the listener goes on.
  void accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!ec) self->serve(std::move(socket));
      self->accept();
    });
  }
  void close() {
    error_code ec;
    acceptor_.close(ec);
  }

 private:
  void serve(tcp::socket socket) {
    // Over the limit the socket is closed without a word. For TLS this comes before the handshake,
    // so a refused connection costs little.
    if (app_.connections >= kMaxConnections) {  // full: no more now
      error_code ec;
      socket.close(ec);
      return;
    }
    error_code ec;
    // The peer may already have gone, and then its address can't be read. The socket is a local
    // object, so returning closes it.
    const std::string peer = socket.remote_endpoint(ec).address().to_string();
    if (ec) return;
    if (app_.tlsOn) {
      std::make_shared<HttpSession<TlsStream>>(app_, TlsStream(std::move(socket), *app_.tls), peer)->start();
    } else {
      std::make_shared<HttpSession<PlainStream>>(app_, PlainStream(std::move(socket)), peer)->start();
    }
  }

  App& app_;
  tcp::acceptor acceptor_;
};

// ---- The tick ----------------------------------------------------------------

int64_t unixSecond() { return static_cast<int64_t>(std::time(nullptr)); }

// Refreshes the books, adds a history sample, settles the views, then sends. The order counts: the
// views are judged by fresh books, and the messages show the sample just taken.
void tick(App& app) {
  // Pages that went are forgotten.
  app.pages.erase(std::remove_if(app.pages.begin(), app.pages.end(), [](auto& w) { return w.expired(); }),
                  app.pages.end());
  // Strong references for the length of the tick, so a page can't go away between the loops below.
  std::vector<std::shared_ptr<Page>> pages;
  for (auto& w : app.pages)
    if (auto p = w.lock()) pages.push_back(p);

  const int64_t second = unixSecond();
  // Compared for inequality and not for later, so a clock set back also counts as a new second and
  // History::sample can deal with it.
  const bool newSecond = second != app.history.newestSecond();
  // With no page open the books are read once a second, for the history.
  if (!pages.empty() || newSecond) app.books.refresh();
  if (newSecond) app.history.sample(second, app.books, app.live.readCounts());

  // A page's view stands while its stream flows; the live view reads the
  // streams the pages view.
  std::vector<StreamKey> wanted;
  for (auto& p : pages) {
    if (!p->view) continue;
    const std::string refusal = viewRefusal(app.books, *p->view);
    if (!refusal.empty()) {
      // The page is told the reason before the view is dropped. After the reset the stream is no
      // longer asked for on its behalf, and the message isn't repeated on later ticks.
      sendTo(*p, viewJson(&*p->view, refusal.c_str()));
      p->view.reset();
      continue;
    }
    if (std::find(wanted.begin(), wanted.end(), *p->view) == wanted.end()) wanted.push_back(*p->view);
  }
  // Called before the return below, so that when the last page leaves, the live view gets an empty
  // list.
  app.live.want(wanted);
  if (pages.empty()) return;

  const uint64_t now = port::monotonicMs();
  const uint32_t seq = app.books.have ? app.books.status->seq : 0;
  // Due when the block has changed, when the server came or went, or when a second has passed.
  // Without a server seq is taken as 0, which a real block might also hold, so lastHave is
  // compared too.
  const bool stateDue = seq != app.lastSeq || app.books.have != app.lastHave || now - app.lastStateMs >= 1000;
  // Each text is built at most once in a tick and shared by the pages it goes to; null means that
  // it isn't due.
  std::shared_ptr<const std::string> state, sample, history;
  if (stateDue) {
    state = std::make_shared<const std::string>(stateJson(app.books, app.live.readCounts()));
    app.lastSeq = seq;
    app.lastHave = app.books.have;
    app.lastStateMs = now;
  }
  if (newSecond) sample = std::make_shared<const std::string>(sampleJson(app.history));
  for (auto& p : pages) {
    // A new page gets the hello, the whole history and the state, in that order. It gets no sample
    // this time, because the history already includes the newest second.
    if (!p->greeted) {
      p->greeted = true;
      sendTo(*p, app.hello);
      if (!history) history = std::make_shared<const std::string>(historyJson(app.history));
      p->send(history);
      // If no state was due in this tick, one is made for the newcomer, so it doesn't wait for the
      // next change.
      p->send(state ? state : std::make_shared<const std::string>(stateJson(app.books, app.live.readCounts())));
    } else {
      if (state) p->send(state);
      if (sample) p->send(sample);
    }
    if (p->view) {
      LiveStream s;
      // New rows go out on each tick. Without any, the message still goes once a second, so the
      // rest of what the snapshot says stays current.
      if (app.live.snapshot(*p->view, p->lastRow, &s) && (!s.rows.empty() || newSecond)) {
        if (!s.rows.empty()) p->lastRow = s.rows.back().index;
        sendTo(*p, rowsJson(s));
      }
    }
  }
}

// The timer and the listener are taken by reference and have to outlive the handlers; runServer
// holds both until run() returns. The next wait starts after the tick, so ticks can't overlap and
// a slow one delays the next.
void schedule(App& app, asio::steady_timer& timer, Listener& listener) {
  timer.expires_after(std::chrono::milliseconds(kTickMs));
  timer.async_wait([&app, &timer, &listener](error_code ec) {
    if (ec) return;
    // The stop is noticed at the next expiry, at most about kTickMs after the signal. Accepting
    // ends first, so no new connection arrives while the pages are being closed.
    if (g_stop) {
      listener.close();
      for (auto& w : app.pages)
        if (auto p = w.lock()) p->close();
      app.live.stop();
      // A moment for the closes to go out, then the end.
      timer.expires_after(std::chrono::milliseconds(200));
      // Open connections still have reads pending, which would keep run() going, so the loop is
      // stopped outright.
      timer.async_wait([&app](error_code) { app.io.stop(); });
      return;
    }
    tick(app);
    schedule(app, timer, listener);
  });
}

bool readFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// Everything that can fail comes before the first accept: files, logins, TLS, then the address.
// Each failure logs one line and returns 1; a stop by signal returns 0.
int runServer(const ServerOptions& o) {
  App app;
  // The page's files, read once: no request ever reaches the file system.
  int count = 0;
  const StaticFile* files = staticFiles(&count);
  for (int i = 0; i < count; ++i) {
    std::string body;
    // Folder and file name are joined as they stand, so the separator has to be part of one of
    // them. A single missing file ends the start.
    if (!readFile(o.assetsDir + files[i].file, &body)) {
      logLine("can't read the page's file " + o.assetsDir + files[i].file + " (--assets DIR names their folder)");
      return 1;
    }
    app.files[files[i].path] = {body, files[i].mimeType};
  }
  if (!o.authFile.empty()) {
    std::string why;
    app.auth.emplace();
    // An auth file that can't be loaded ends the start; going on would mean serving without the
    // logins that were asked for.
    if (!app.auth->load(o.authFile, &why)) {
      logLine(why);
      return 1;
    }
  }
  if (o.tls) {
    struct stat sb;
    // The mask covers all rights of group and others: mode 0640 leaves 040 and is refused, 0600
    // leaves 0 and passes. The owner must be the user the process runs as.
    if (stat(o.keyFile.c_str(), &sb) != 0 || (sb.st_mode & 077) != 0 || sb.st_uid != geteuid()) {
      logLine("the TLS key " + o.keyFile + " must exist, belong to this user and be readable by nobody else (chmod 600)");
      return 1;
    }
    app.tls.emplace(ssl::context::tls_server);
    // With SSL 2 and 3, TLS 1.0 and 1.1 switched off, a client needs at least TLS 1.2.
    app.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    error_code ec;
    app.tls->use_certificate_chain_file(o.certFile, ec);
    if (ec) {
      logLine("can't use the TLS certificate " + o.certFile + ": " + ec.message());
      return 1;
    }
    app.tls->use_private_key_file(o.keyFile, ssl::context::pem, ec);
    if (ec) {
      logLine("can't use the TLS key " + o.keyFile + ": " + ec.message());
      return 1;
    }
    // Set only when certificate and key are both loaded. From then on it chooses the kind of
    // stream, the scheme in the origin check and the transport security header.
    app.tlsOn = true;
  }
  app.hello = helloJson(o.version, loadPanelTexts());

  error_code ec;
  const asio::ip::address addr = asio::ip::make_address(o.listen.host, ec);
  if (ec) {
    logLine("bad listen address " + o.listen.host);
    return 1;
  }
  tcp::acceptor acceptor(app.io);
  const tcp::endpoint ep(addr, o.listen.port);
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first error for the message
  // below. Reusing the address lets a restart bind while old connections still linger.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Keeps an IPv6 listener to IPv6, so that listening on :: doesn't take IPv4 connections as well.
  if (!ec && o.listen.ipv6) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    logLine("can't listen on " + o.listen.host + ":" + std::to_string(o.listen.port) + ": " + ec.message());
    return 1;
  }
  // Asked from the socket and not taken from the options: with port 0 the system picks one, and
  // the line printed below names it.
  const uint16_t port = acceptor.local_endpoint().port();
  port::catchStopSignals(onStopSignal);
  // Writing to a connection the peer has closed would otherwise end the whole process; ignored, it
  // comes back as an error to the write's handler.
  std::signal(SIGPIPE, SIG_IGN);
  app.live.start();
  auto listener = std::make_shared<Listener>(app, std::move(acceptor));
  listener->accept();
  asio::steady_timer timer(app.io);
  schedule(app, timer, *listener);
  // An IPv6 address needs brackets in a URL, or its colons would run into the port.
  const std::string host = o.listen.ipv6 ? "[" + o.listen.host + "]" : o.listen.host;
  std::printf("qivweb: serving %s://%s:%u/%s\n", app.tlsOn ? "https" : "http", host.c_str(), port,
              app.auth ? " (logins from the auth file)" : "");
  // Standard output to a pipe or a file is buffered, and a program waiting for this line would not
  // see it until much later.
  std::fflush(stdout);
  // Serves until the handler in schedule() stops the loop; app, timer and listener stay in scope
  // for all of that time.
  app.io.run();
  app.live.stop();
  return 0;
}

}  // namespace qiv::web
