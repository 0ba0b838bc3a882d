#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

namespace apotrax::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

template <class Body>
void AddCommonHeaders(http::response<Body>& res, const THttpResponse& answer) {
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

}  // namespace

THttpServer::THttpServer(THandler handler, TServerOptions options) : handler_(std::move(handler)), options_(options) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

THttpServer::~THttpServer() {
  Stop();
  WaitForConnections();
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
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto written = ::write(wake_fd_, &one, sizeof one);
}

void THttpServer::WaitForConnections() {
  std::unique_lock<std::mutex> lock(connections_mutex_);
  connections_done_.wait(lock, [this] { return active_connections_ == 0; });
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
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      if (active_connections_ >= options_.max_connections) {
        // Over the cap: refuse at once rather than start threads without bound.
        ::close(fd);
        continue;
      }
      ++active_connections_;
    }
    try {
      std::thread([this, fd] { ServeConnection(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard<std::mutex> lock(connections_mutex_);
      if (--active_connections_ == 0) connections_done_.notify_all();
    }
  }
  // Closing the listening socket refuses further connections at once.
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void THttpServer::ServeConnection(int fd) {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.socket().assign(tcp::v4(), fd);
    const auto deadline = options_.connection_deadline;

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    parser.body_limit(options_.max_body_bytes);
    stream.expires_after(deadline);
    beast::error_code ec =
        RunStep(ioc, [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });

    THttpResponse answer;
    bool head_only = false;
    if (ec) {
      if (ec == http::error::body_limit) {
        answer.status = 413;
        answer.body = "Request body too large";
      } else if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                 ec == asio::error::connection_reset || ec == asio::error::eof) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        throw beast::system_error(ec);
      } else {
        answer.status = 400;
        answer.body = "Bad request";
      }
    } else {
      const auto& req = parser.get();
      THttpRequest request;
      request.method = std::string(req.method_string());
      const std::string target(req.target());
      const size_t q = target.find('?');
      request.path = target.substr(0, q);
      if (q != std::string::npos) request.query = target.substr(q + 1);
      request.body = req.body();
      for (const auto& field : req)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      head_only = req.method() == http::verb::head;
      answer = handler_(request);
    }

    stream.expires_after(deadline);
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
      } else {
        answer = THttpResponse{};
        answer.status = 404;
        answer.body = "Not found";
      }
    }
    if (answer.file_path.empty()) {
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
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  } catch (const std::exception&) {
    // The connection is gone (timeout, reset); its socket closed with the stream.
  }
  std::lock_guard<std::mutex> lock(connections_mutex_);
  if (--active_connections_ == 0) connections_done_.notify_all();
}

}  // namespace apotrax::net
