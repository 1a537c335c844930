// The least a console request can be: a raw libzmq REQ client that sends one frame to the
// endpoint given and prints the reply, timed as a whole process beside morvik-oxt-cli.
//   raw_req_client ENDPOINT TEXT
#include <zmq.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* context = zmq_ctx_new();
  void* socket = zmq_socket(context, ZMQ_REQ);
  int linger = 0, timeout = 5000;
  zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  int rc = 1;
  char reply[4096];
  if (zmq_connect(socket, argv[1]) == 0 && zmq_send(socket, argv[2], std::strlen(argv[2]), 0) >= 0) {
    const int n = zmq_recv(socket, reply, sizeof reply, 0);
    if (n >= 0) {
      std::fwrite(reply, 1, static_cast<size_t>(n < static_cast<int>(sizeof reply) ? n : sizeof reply), stdout);
      std::fputc('\n', stdout);
      rc = 0;
    }
  }
  zmq_close(socket);
  zmq_ctx_term(context);
  return rc;
}
