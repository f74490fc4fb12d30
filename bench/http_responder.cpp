// tarvel-http-responder: the reference for the bridge's /status figures, a
// single-thread HTTP responder on 127.0.0.1 that does no more than a
// server must: accept, read the request head up to its blank line, write
// one fixed reply of the size of the bridge's status reply, close. Blocking
// sockets, no deadlines, nothing looked at in the request.
//
// usage: tarvel-http-responder PORT   (0: a free one; prints "listening PORT")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvel-http-responder PORT\n");
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening %d\n", ntohs(a.sin_port));
  std::fflush(stdout);

  const std::string body =
      R"({"api":1,"app":"duziror-eved","busy":false,"device":{"address":"127.0.0.1:40000","found":true,)"
      R"("keepalive":"answering","onDeviceNetwork":false},"kind":"cli","version":"1.1.0"})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
      "Vary: Origin, Access-Control-Request-Private-Network\r\nAccess-Control-Allow-Origin: http://localhost\r\n"
      "Access-Control-Expose-Headers: Content-Length, Content-Disposition, X-MyChron-Session\r\n\r\n" +
      body;
  std::string head;
  char buffer[4096];
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    head.clear();
    for (;;) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) {
        [[maybe_unused]] auto sent = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        break;
      }
    }
    ::close(c);
  }
}
