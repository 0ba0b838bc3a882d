#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/text.h"

namespace apotrax::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The most one read step takes from the socket (Beast's own read size).
constexpr std::size_t kReadChunk = 65536;
// How long a body waits for room in the budget before it is answered 503.
// Bodies above TServerOptions::kFreeBodyBytes are uploads (a catalogue, a
// logo), rare and short; a brief wait lets one that arrives beside another
// go through instead of failing, and the 503 after it keeps memory bounded
// whatever the clients do while telling the client to try again.
constexpr auto kBudgetWait = std::chrono::seconds(2);
// After an answer given before the whole request was read, what the client
// still sends is read and dropped for a moment, so that closing the socket
// does not reset the connection before the client has read the answer.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 1 << 20;

// Threads of the pool kept however long they stay idle, and how long an idle
// thread beyond them waits for another connection before it ends. A burst of
// tills leaves its threads for a minute, not for the life of the process.
constexpr std::size_t kWarmWorkers = 4;
constexpr auto kWorkerIdleLife = std::chrono::seconds(60);

// Every answer may not be framed by another site and is read as the type it
// says; an answer that names its own policy (the page) keeps it.
constexpr const char* kDefaultSecurityPolicy = "default-src 'none'; frame-ancestors 'none'";

template <class Body>
void AddCommonHeaders(http::response<Body>& res, const THttpResponse& answer) {
  res.set(http::field::x_frame_options, "DENY");
  res.set("Content-Security-Policy", kDefaultSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.set(http::field::connection, "close");
  res.keep_alive(false);
}

// Runs one asynchronous step on the connection's own io_context, so the
// stream's deadline applies to it.
template <class Start>
beast::error_code RunStep(asio::io_context& ioc, Start start) {
  beast::error_code result;
  start([&result](beast::error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

// The connection ended from the client's side, at a deadline, or because the
// server shut it down: there is nobody left to answer.
bool IsGone(const beast::error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

// Never empty: a peer whose address cannot be read is named "unknown", which
// no access check takes for this machine.
std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  char text[INET6_ADDRSTRLEN] = {0};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
    else if (addr.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  return text[0] != '\0' ? std::string(text) : std::string("unknown");
}

void WriteAnswer(asio::io_context& ioc, beast::tcp_stream& stream, THttpResponse answer, bool head_only) {
  if (!answer.file_path.empty()) {
    http::response<http::file_body> res;
    beast::error_code open_ec;
    res.body().open(answer.file_path.c_str(), beast::file_mode::scan, open_ec);
    if (!open_ec) {
      res.result(static_cast<unsigned>(answer.status));
      AddCommonHeaders(res, answer);
      res.prepare_payload();
      if (head_only) {
        http::response_serializer<http::file_body> sr(res);
        RunStep(ioc, [&](auto handler) { http::async_write_header(stream, sr, std::move(handler)); });
      } else {
        RunStep(ioc, [&](auto handler) { http::async_write(stream, res, std::move(handler)); });
      }
      return;
    }
    answer = THttpResponse{};
    answer.status = 404;
    answer.body = "Not found";
  }
  http::response<http::string_body> res;
  res.result(static_cast<unsigned>(answer.status));
  AddCommonHeaders(res, answer);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  if (head_only) {
    http::response_serializer<http::string_body> sr(res);
    RunStep(ioc, [&](auto handler) { http::async_write_header(stream, sr, std::move(handler)); });
  } else {
    RunStep(ioc, [&](auto handler) { http::async_write(stream, res, std::move(handler)); });
  }
}

void Drain(asio::io_context& ioc, beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  char scratch[16384];
  std::size_t dropped = 0;
  while (dropped < kDrainBytes) {
    std::size_t got = 0;
    beast::error_code ec;
    stream.async_read_some(asio::buffer(scratch), [&](beast::error_code e, std::size_t n) {
      ec = e;
      got = n;
    });
    ioc.restart();
    ioc.run();
    if (ec) break;
    dropped += got;
  }
}

}  // namespace

THttpServer::THttpServer(THttpHandlers handlers, TServerOptions options)
    : handlers_(std::move(handlers)), options_(options) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

THttpServer::THttpServer(THandler handler, TServerOptions options)
    : THttpServer(THttpHandlers{.handle = std::move(handler), .admit = {}, .reject = {}}, options) {}

THttpServer::~THttpServer() {
  Stop();
  WaitForConnections();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool_closing_ = true;
    for (auto& [worker, thread] : workers_) threads.push_back(std::move(thread));
    workers_.clear();
    for (auto& thread : ended_workers_) threads.push_back(std::move(thread));
    ended_workers_.clear();
  }
  work_ready_.notify_all();
  for (auto& thread : threads) thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool THttpServer::Bind(std::uint16_t port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  return true;
}

void THttpServer::Stop() {
  if (!stopping_.exchange(true)) {
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]]
      auto written = ::write(wake_fd_, &one, sizeof one);
  }
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (auto& [id, connection] : connections_) {
    if (connection.cut || connection.phase == TPhase::kHandler || connection.phase == TPhase::kAnswer) continue;
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.cut = true;
    --counted_connections_;
  }
  connections_done_.notify_all();
  budget_freed_.notify_all();
}

void THttpServer::WaitForConnections() {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  connections_done_.wait(lock, [this] { return connections_.empty(); });
}

bool THttpServer::IsSlowLocked(const TConnection& connection, TClock::time_point now) const {
  switch (connection.phase) {
    case TPhase::kHead:
      // A client that means it sends its head at once.
      return now - connection.accepted >= options_.slow_grace;
    case TPhase::kBody: {
      // Slow: below the slowest rate the body deadline allows for.
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - connection.body_started);
      if (elapsed < options_.slow_grace) return false;
      return connection.body_bytes * 1000 <
             options_.body_min_bytes_per_second * static_cast<std::size_t>(elapsed.count());
    }
    case TPhase::kDrain:
      return true;
    case TPhase::kHandler:
    case TPhase::kAnswer:
      return false;
  }
  return false;
}

bool THttpServer::CutSlowestLocked(TClock::time_point now) {
  TConnection* slowest = nullptr;
  for (auto& [id, connection] : connections_) {
    if (connection.cut || !IsSlowLocked(connection, now)) continue;
    if (!slowest || connection.accepted < slowest->accepted) slowest = &connection;
  }
  if (!slowest) return false;
  ::shutdown(slowest->fd, SHUT_RDWR);
  slowest->cut = true;
  --counted_connections_;
  return true;
}

void THttpServer::Serve() {
  if (listen_fd_ < 0) return;
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || stopping_.load()) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    {
      // Room for one more: below the cap, or a connection that has been slow
      // for a while gives way. Otherwise the newcomer waits in the listen
      // backlog until a connection ends or one turns slow, so threads never
      // grow without bound and a busy moment does not reset anyone.
      std::unique_lock<std::mutex> lock(connections_mutex_);
      while (!stopping_.load() && counted_connections_ >= options_.max_connections && !CutSlowestLocked(TClock::now()))
        connections_done_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (stopping_.load()) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    TConnectionId id{};
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      if (stopping_.load()) {
        // Stop() has already closed the connections it knew of.
        ::close(fd);
        break;
      }
      id = TConnectionId{next_id_++};
      TConnection connection;
      connection.fd = fd;
      connection.accepted = TClock::now();
      connections_.emplace(id, connection);
      ++counted_connections_;
    }
    Dispatch(id, fd);
  }
  // Closing the listening socket refuses further connections at once.
  ::close(listen_fd_);
  listen_fd_ = -1;
}

bool THttpServer::EnterPhase(TConnectionId id, TPhase phase) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  TConnection& connection = connections_.at(id);
  if (connection.cut) return false;
  // A handler starts only while the server runs: after Stop() a request
  // that has not reached its handler is closed like an idle connection.
  if (phase == TPhase::kHandler && stopping_.load()) return false;
  connection.phase = phase;
  if (phase == TPhase::kBody) connection.body_started = TClock::now();
  return true;
}

bool THttpServer::NoteBody(TConnectionId id, std::size_t body_bytes) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  TConnection& connection = connections_.at(id);
  const std::size_t counted =
      body_bytes > TServerOptions::kFreeBodyBytes ? body_bytes - TServerOptions::kFreeBodyBytes : 0;
  budget_in_use_ = budget_in_use_ - connection.budget_bytes + counted;
  if (counted < connection.budget_bytes) budget_freed_.notify_all();
  connection.budget_bytes = counted;
  connection.body_bytes = body_bytes;
  return !connection.cut;
}

bool THttpServer::WaitForBudget(TConnectionId id) {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  const TConnection& connection = connections_.at(id);
  // The next read stays within the bytes every body may hold freely.
  if (connection.body_bytes + kReadChunk <= TServerOptions::kFreeBodyBytes) return true;
  budget_freed_.wait_for(lock, kBudgetWait, [&] {
    return connection.cut || stopping_.load() || budget_in_use_ < options_.body_budget_bytes;
  });
  return !connection.cut && budget_in_use_ < options_.body_budget_bytes;
}

void THttpServer::Unregister(TConnectionId id) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (!it->second.cut) --counted_connections_;
  budget_in_use_ -= it->second.budget_bytes;
  connections_.erase(it);
  connections_done_.notify_all();
  budget_freed_.notify_all();
}

void THttpServer::Dispatch(TConnectionId id, int fd) {
  std::vector<std::thread> ended;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    ended.swap(ended_workers_);
    work_.emplace_back(id, fd);
    if (work_.size() <= static_cast<std::size_t>(idle_workers_)) {
      work_ready_.notify_one();
    } else {
      const std::uint64_t worker = next_worker_++;
      try {
        workers_.emplace(worker, std::thread([this, worker] { Work(worker); }));
      } catch (const std::system_error&) {
        // No thread to be had: a busy one takes the connection when it is
        // free, or, with none at all, it is closed at once.
        if (workers_.empty()) {
          work_.pop_back();
          dropped = true;
        }
      }
    }
  }
  for (auto& thread : ended) thread.join();
  if (dropped) {
    Unregister(id);
    ::close(fd);
  }
}

void THttpServer::Work(std::uint64_t worker) {
  std::unique_lock<std::mutex> lock(pool_mutex_);
  for (;;) {
    if (!work_.empty()) {
      const auto [id, fd] = work_.front();
      work_.pop_front();
      lock.unlock();
      ServeConnection(id, fd);
      lock.lock();
      continue;
    }
    if (pool_closing_) return;
    ++idle_workers_;
    const bool woken = work_ready_.wait_for(lock, kWorkerIdleLife, [this] { return !work_.empty() || pool_closing_; });
    --idle_workers_;
    if (woken || workers_.size() <= kWarmWorkers) continue;
    // Idle for long enough: this thread ends, and the next dispatch (or the
    // destructor) joins it.
    const auto self = workers_.find(worker);
    if (self == workers_.end()) return;
    ended_workers_.push_back(std::move(self->second));
    workers_.erase(self);
    return;
  }
}

void THttpServer::ServeConnection(TConnectionId id, int fd) {
  try {
    Converse(id, fd);
  } catch (const std::exception&) {
    // The connection is gone (timeout, reset); nobody is left to answer.
  }
  Unregister(id);
  ::close(fd);
}

void THttpServer::Converse(TConnectionId id, int fd) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // The stream works on a duplicate of the descriptor: it closes its own
  // at a deadline, while `fd` stays open and registered until Unregister,
  // so Stop() and the cap never shut down a descriptor number reused by a
  // newer connection.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(errno, std::generic_category(), "dup");
  try {
    stream.socket().assign(tcp::v4(), own);
  } catch (...) {
    ::close(own);
    throw;
  }

  THttpRequest request;
  request.peer_address = PeerAddress(fd);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
  // The body limit is the route's, known once the head is read.
  parser.body_limit(boost::none);
  stream.expires_after(options_.head_deadline);
  beast::error_code ec =
      RunStep(ioc, [&](auto handler) { http::async_read_header(stream, buffer, parser, std::move(handler)); });
  THttpResponse answer;
  // Answers given before the handler are small and go out under a short
  // deadline of their own, so a client that does not read them cannot hold
  // the connection.
  auto answer_early = [&](THttpResponse early, bool head_only) {
    stream.expires_after(options_.head_deadline);
    WriteAnswer(ioc, stream, std::move(early), head_only);
    if (!parser.is_done() && EnterPhase(id, TPhase::kDrain)) Drain(ioc, stream);
  };
  if (ec) {
    if (IsGone(ec)) return;
    answer.status = 400;
    answer.body = "Bad request";
    answer_early(std::move(answer), /*head_only=*/false);
    return;
  }

  const auto& head = parser.get();
  request.method = std::string(head.method_string());
  const std::string target(head.target());
  const size_t q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  for (const auto& field : head)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const bool head_only = head.method() == http::verb::head;

  // The code above decides from the head alone, before any byte of the
  // body is read: a refused request costs no more than its head.
  std::size_t limit = options_.max_body_bytes;
  bool admitted = !handlers_.admit || handlers_.admit(request, limit, answer);
  const boost::optional<std::uint64_t> declared = parser.content_length();
  auto reject = [&](const TRejection& rejection) {
    answer = THttpResponse{};
    if (handlers_.reject) {
      handlers_.reject(rejection, request, answer);
    } else {
      answer.status = rejection.status;
      answer.body = rejection.message;
    }
  };
  if (admitted && declared && *declared > limit) {
    reject({413, kBodyTooLargeMessage});
    admitted = false;
  }
  if (!admitted) {
    answer_early(std::move(answer), head_only);
    return;
  }

  if (!parser.is_done()) {
    if (!EnterPhase(id, TPhase::kBody)) return;
    // A client that waits for leave before sending a large body gets it now.
    if (base::EqualsIgnoreCaseAscii(base::Trim(head[http::field::expect]), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      stream.expires_after(options_.head_deadline);
      ec = RunStep(ioc, [&](auto handler) { http::async_write(stream, go_on, std::move(handler)); });
      if (ec) return;
    }
    parser.body_limit(limit);
    const std::size_t expected = declared ? static_cast<std::size_t>(*declared) : limit;
    const std::size_t rate = std::max<std::size_t>(options_.body_min_bytes_per_second, 1);
    stream.expires_after(options_.body_deadline_floor +
                         std::chrono::milliseconds(expected / rate * 1000 + expected % rate * 1000 / rate));
    bool busy = false;
    while (!parser.is_done()) {
      if (!WaitForBudget(id)) {
        busy = true;
        break;
      }
      ec = RunStep(ioc, [&](auto handler) { http::async_read_some(stream, buffer, parser, std::move(handler)); });
      if (ec) break;
      if (!NoteBody(id, parser.get().body().size())) return;
    }
    if (busy || ec == http::error::body_limit) {
      // What was read of the body is dropped before the answer is written.
      std::string().swap(parser.get().body());
      NoteBody(id, 0);
      reject(busy ? TRejection{503, kServerBusyMessage} : TRejection{413, kBodyTooLargeMessage});
      answer_early(std::move(answer), head_only);
      return;
    }
    if (ec) {
      if (IsGone(ec)) return;
      answer = THttpResponse{};
      answer.status = 400;
      answer.body = "Bad request";
      answer_early(std::move(answer), head_only);
      return;
    }
  }

  if (!EnterPhase(id, TPhase::kHandler)) return;
  // The body moves from the parser into the request: never copied.
  request.body = std::move(parser.get().body());
  answer = handlers_.handle(request);
  // The body is not needed for writing the answer.
  std::string().swap(request.body);
  NoteBody(id, 0);
  EnterPhase(id, TPhase::kAnswer);
  stream.expires_after(options_.answer_deadline);
  WriteAnswer(ioc, stream, std::move(answer), head_only);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace apotrax::net
