// The accept loop of the TCP servers: a listening socket that another thread can close while a
// thread is blocked accepting on it, and the loop that accepts until then.
//
// A failed accept (no descriptors left, no memory for the socket, ...) is reported and tried
// again after a back-off that starts at `MinBackoff` and doubles up to `MaxBackoff`; the next
// accepted connection resets it. So a failure that lasts costs a few tries a second, not a
// busy core. Closing the listener ends the loop at once, also from within a back-off, and wakes
// whatever else a server waits for before it accepts (`OnClose`).
//
// Ownership: a `Listener` owns its descriptor and closes it when destroyed; `Close` only stops
// accepting (the socket is shut down, the descriptor stays valid until the destructor), so a
// thread still inside `accept` never meets a reused descriptor number.
// Thread safety: `Close`, `Closed`, `OnClose` and `Addr` may be called from any thread; one
// thread runs the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::netio {

namespace errors = ::orvane::common::lib::errors;

// The failure of an accept on a closed listener.
inline const errors::ErrorFactory ErrListenerClosed = errors::ErrorMessage("use of closed network connection");

class Listener {
 public:
  // Listens on "host:port" (port 0: a free port); the failure of ListenTCP otherwise.
  static errors::Result<std::shared_ptr<Listener>> Listen(std::string_view address);
  // Takes a listening descriptor.
  explicit Listener(int fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address ("127.0.0.1:41234", "[::]:13447").
  const std::string& Addr() const { return addr_; }
  int fd() const { return fd_; }

  // Accepts one connection with TCP_NODELAY set; ErrListenerClosed once closed.
  errors::Result<int> Accept();
  // Stops accepting: a blocked Accept returns, and every later one fails, with
  // ErrListenerClosed. Calling it again does nothing.
  void Close();
  bool Closed() const;
  // Waits until Close or until `d` passed; true when closed.
  bool WaitClosed(std::chrono::milliseconds d) const;
  // Runs `wake` once, when the listener is closed: on the closing thread after `Closed` turned
  // true (at once, on this thread, when it is closed already). For a server that waits for
  // something else before it accepts (a free slot) and must stop waiting with the listener: it
  // checks `Closed` and waits under one lock, and `wake` takes that lock and notifies. `wake`
  // must not call `Close`.
  void OnClose(std::function<void()> wake);

 private:
  const int fd_;
  const std::string addr_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::function<void()>> on_close_;  // run and dropped by Close
};

// What one accept loop does with its connections and failures.
struct AcceptLoop {
  // Serves one accepted connection; it owns the descriptor. Runs on the loop's thread, so a
  // server that serves in parallel hands the descriptor to a thread of its own here.
  std::function<void(int fd)> Serve;
  // Told of each failed accept (not of the close) before the back-off; may be empty.
  std::function<void(const errors::Error&)> OnFailure;
  // Seam for tests: the accept call; `Listener::Accept` when empty. The loop still ends when
  // the listener is closed.
  std::function<errors::Result<int>(Listener&)> Accept;
  std::chrono::milliseconds MinBackoff{5};
  std::chrono::milliseconds MaxBackoff{1000};

  // Accepts and serves until the listener is closed.
  void Run(Listener& listener) const;
};

}  // namespace orvane::common::lib::netio
