/*
 * Ties the closing of a listening socket to every wait that depends on it. `closed_` turns true
 * under `mu_` before anything is woken, so a thread that leaves the accept, the back-off or a wait
 * of its own finds the listener closed and stops.
 */
#include "orvane/common/lib/netio/accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::netio {

errors::Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view address) {
  const int fd = TRY(ListenTCP(address));
  return std::make_shared<Listener>(fd);
}

Listener::Listener(int fd) : fd_(fd), addr_(LocalAddr(fd)) {}

Listener::~Listener() { ::close(fd_); }

errors::Result<int> Listener::Accept() {
  if (Closed()) return ErrListenerClosed();
  auto fd = AcceptTCP(fd_);
  if (fd) return fd;
  // The shutdown in `Close` makes a blocked accept fail with a system error; this second look
  // reports it as the close.
  if (Closed()) return ErrListenerClosed();
  return fd;
}

void Listener::Close() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // Run only after `mu_` is released: a function may need a lock whose holder is calling
    // `Closed`.
    wake.swap(on_close_);
  }
  cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
  for (auto& f : wake) f();
}

void Listener::OnClose(std::function<void()> wake) {
  {
    std::lock_guard l(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

bool Listener::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

bool Listener::WaitClosed(std::chrono::milliseconds d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [this] { return closed_; });
}

void AcceptLoop::Run(Listener& listener) const {
  std::chrono::milliseconds backoff{0};
  while (!listener.Closed()) {
    auto fd = Accept ? Accept(listener) : listener.Accept();
    if (!fd) {
      if (listener.Closed()) return;
      if (OnFailure) OnFailure(fd.error());
      // Doubling zero gives zero, which the clamp lifts to `MinBackoff`.
      backoff = std::clamp(backoff * 2, MinBackoff, MaxBackoff);
      if (listener.WaitClosed(backoff)) return;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (listener.Closed()) {
      ::close(*fd);
      return;
    }
    Serve(*fd);
  }
}

}  // namespace orvane::common::lib::netio
