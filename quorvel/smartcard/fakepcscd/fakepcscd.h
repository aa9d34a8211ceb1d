// A stand-in for the PC/SC daemon in tests: it listens on a UNIX socket in a fresh temporary
// directory and answers the six requests of the daemon protocol (wire.h) from a table of
// readers and scripted cards, recording every request byte for byte.
//
// Each accepted connection is served by its own thread; `Stop` (and the destructor) shuts all
// of them down. Accessors may be called from the test's thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/smartcard/pcsc/wire.h"

namespace quorvel::smartcard::fakepcscd {

using Bytes = std::vector<std::uint8_t>;

// A reader of the table and the card it holds.
struct Slot {
  std::string name;
  std::uint32_t state = pcsc::wire::kStatePresent | pcsc::wire::kStatePowered;
  Bytes atr;
  std::uint32_t connectRv = 0;   // non-zero: SCARD_CONNECT fails with this code
  std::uint32_t protocol = 2;    // active protocol returned by connect (T=1)
  // Answers one command; unset: 90 00.
  std::function<Bytes(std::span<const std::uint8_t>)> answer;
};

// One request as it arrived: header, record and any command bytes.
struct Request {
  std::uint32_t command = 0;
  Bytes bytes;
};

class FakeDaemon {
 public:
  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // Path of the listening socket.
  const std::string& Path() const { return path_; }
  void AddSlot(Slot s);

  // Replaces the reply to every request for which it returns true; it gets the connection and
  // the request and writes whatever it likes (or nothing). Set before the first connection.
  std::function<bool(int fd, const Request&)> hook;

  std::vector<Request> Requests() const;
  // Commands received, in order.
  std::vector<std::uint32_t> Commands() const;
  // Contexts established and not released, over all connections.
  int LiveContexts() const { return live_contexts_.load(); }
  // Connections accepted and not yet closed by the client.
  int OpenConnections() const { return open_connections_.load(); }
  // Waits until at most `n` connections are open (false after 10 s).
  bool WaitOpenConnections(int n);
  int Accepted() const { return accepted_.load(); }
  // Cards connected and not disconnected.
  int ConnectedCards() const { return connected_cards_.load(); }

  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool Handle(int fd, Request& req);

  std::string dir_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable closed_;
  std::vector<Slot> slots_;
  std::vector<Request> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> servers_;
  std::map<std::int32_t, std::size_t> cards_;  // card handle -> slot
  std::int32_t next_card_ = 0x100;
  std::uint32_t next_context_ = 0x5000;
  std::atomic<int> live_contexts_{0};
  std::atomic<int> open_connections_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> connected_cards_{0};
  bool stopped_ = false;
};

}  // namespace quorvel::smartcard::fakepcscd
