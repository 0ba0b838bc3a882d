/*
 * Serves scripted HTTP answers over plain sockets, one request per connection. An accept thread
 * hands each connection to its own thread running Serve, which reads and parses the request, lets
 * Next record it and pick the answer, waits out any delay and writes the reply. mutex_ guards the
 * scripts, the handler, the recorded requests and the connection lists that these threads and the
 * test share. The destructor wakes and joins the accept thread first, then the connection threads.
 */
#include "tests/support/http_fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace apotrax::testing {
namespace {

// Serve stops reading once this much has arrived without the blank line that ends the head; such a
// request is neither recorded nor answered.
constexpr size_t kMaxHead = 1 << 20;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send may take only part of the bytes, hence the loop. A peer that has gone ends it quietly, and
// MSG_NOSIGNAL keeps that from raising SIGPIPE.
void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Appends what arrives next to buffer; false on end of stream or error.
bool ReadMore(int fd, std::string& buffer) {
  char chunk[8192];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Parses the request head; false when it is not a request line with headers.
bool ParseHead(const std::string& head, net::THttpRequest& request) {
  size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const size_t question = target.find('?');
  // For "/a?b=1" the path is "/a" and the query "b=1".
  request.path = target.substr(0, question);
  request.query = question == std::string::npos ? "" : target.substr(question + 1);
  size_t at = line_end + 2;
  while (at < head.size()) {
    line_end = head.find("\r\n", at);
    if (line_end == std::string::npos) line_end = head.size();
    const std::string header = head.substr(at, line_end - at);
    at = line_end + 2;
    const size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(header.substr(0, colon), base::Trim(header.substr(colon + 1)));
  }
  return true;
}

}  // namespace

TFakeServer::TFakeServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: no socket");
  const int yes = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_fd_, 64) != 0) {
    close(listen_fd_);
    throw std::runtime_error(std::string("fake server cannot bind: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) throw std::runtime_error("fake server: no pipe");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TFakeServer::~TFakeServer() {
  // AcceptLoop blocks in poll without a timeout, so the flag alone would not end it; the byte in
  // the pipe does. Once that thread is joined, no further connection can be added.
  stopping_ = true;
  const char wake = 1;
  (void)!write(wake_fds_[1], &wake, 1);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unblocks connections still reading; delayed answers wake on stopped_.
    for (const int fd : open_connections_) shutdown(fd, SHUT_RDWR);
    // Taken out under the lock but joined after it is released, since each Serve needs mutex_ to
    // finish.
    threads.swap(connection_threads_);
  }
  // mutex_ was taken after stopping_ was set, so a thread that had still seen it false is already
  // waiting by now and gets this notification instead of sleeping out its delay.
  stopped_.notify_all();
  for (std::thread& thread : threads) thread.join();
  close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
}

void TFakeServer::Script(TScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<net::THttpRequest> TFakeServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void TFakeServer::ScriptFor(const std::string& path, TScriptedAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_scripts_[path].next.push_back(std::move(answer));
}

std::vector<net::THttpRequest> TFakeServer::ReceivedAt(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<net::THttpRequest> found;
  for (const net::THttpRequest& request : received_) {
    if (request.path == path) found.push_back(request);
  }
  return found;
}

std::string TFakeServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TFakeServer::AcceptLoop() {
  while (!stopping_) {
    pollfd watch[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (poll(watch, 2, -1) < 0) continue;
    if (watch[1].revents != 0 || stopping_) break;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    open_connections_.push_back(fd);
    connection_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

TScriptedAnswer TFakeServer::Next(const net::THttpRequest& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Recorded before the answer is chosen, so a test sees the request even while its answer is
  // delayed.
  received_.push_back(request);
  // A path with its own script never falls through to the general one. With A then B scripted for
  // it, three requests get A, B, B.
  if (const auto scripted = path_scripts_.find(request.path); scripted != path_scripts_.end()) {
    TPathScript& path = scripted->second;
    if (!path.next.empty()) {
      path.last = path.next.front();
      path.next.pop_front();
    }
    return path.last;
  }
  if (!script_.empty()) {
    last_ = script_.front();
    script_.pop_front();
    return last_;
  }
  // Once the general script is used up, a handler takes over from the repeating last_.
  if (!handler_) return last_;
  // Copied so that the call runs unlocked: the handler may use this server's own methods, and
  // SetHandler may replace it meanwhile.
  const auto handler = handler_;
  lock.unlock();
  return handler(request);
}

void TFakeServer::SetHandler(std::function<TScriptedAnswer(const net::THttpRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void TFakeServer::Serve(int fd) {
  std::string buffer;
  size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() < kMaxHead) {
    if (!ReadMore(fd, buffer)) break;
  }
  net::THttpRequest request;
  bool complete = head_end != std::string::npos && ParseHead(buffer.substr(0, head_end), request);
  if (complete) {
    // Such a client may hold its body back until this interim reply arrives.
    if (base::EqualsIgnoreCaseAscii(request.Header("Expect"), "100-continue"))
      SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    const std::string length_text = request.Header("Content-Length");
    const size_t length = std::strtoul(length_text.c_str(), nullptr, 10);
    // The reads so far may have gone past the head. With head_end at 50 the body starts at 54,
    // after the four bytes that end the head.
    request.body = buffer.substr(head_end + 4);
    while (request.body.size() < length && ReadMore(fd, request.body)) {
    }
    // A body cut short is treated like a broken head, neither recorded nor answered; bytes beyond
    // the declared length are dropped.
    complete = request.body.size() >= length;
    request.body.resize(std::min(request.body.size(), length));
  }
  if (complete) {
    const TScriptedAnswer answer = Next(request);
    if (answer.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Waiting releases mutex_, so other connections go on; the destructor ends the wait early
      // and the answer is then skipped.
      stopped_.wait_for(lock, answer.delay, [this] { return stopping_.load(); });
    }
    if (!answer.close_without_answer && !stopping_) {
      if (!answer.raw.empty()) {
        SendAll(fd, answer.raw);
      } else {
        std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) + "\r\n";
        if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
        for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
        out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
        out += answer.body;
        SendAll(fd, out);
      }
    }
  }
  {
    // Unlisted before close, as the kernel may reuse the number at once and the destructor would
    // then shut down an unrelated descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    open_connections_.erase(std::remove(open_connections_.begin(), open_connections_.end(), fd),
                            open_connections_.end());
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace apotrax::testing
