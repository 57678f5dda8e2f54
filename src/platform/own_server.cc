/*
 * Overrides httplib's socket setup so that each new connection is checked with CheckServedBySelf
 * before any request goes out. A connection that fails the check is closed and reported as
 * httplib::Error::Connection, and the reason is kept for Refusal.
 */
#include "platform/own_server.h"

#include <unistd.h>

#include "platform/peer_user.h"

namespace platform {

OwnServerClient::OwnServerClient(const std::string& host, int port) : httplib::ClientImpl(host, port) {}

void OwnServerClient::set_owner_wait(std::chrono::milliseconds wait) {
  std::lock_guard l(mu_);
  ownerWait_ = wait;
}

std::string OwnServerClient::Refusal() const {
  std::lock_guard l(mu_);
  return refusal_;
}

bool OwnServerClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
  std::chrono::milliseconds wait;
  {
    std::lock_guard l(mu_);
    // Cleared at the start of each connection so that Refusal describes only the latest attempt.
    refusal_.clear();
    wait = ownerWait_;
  }
  if (!httplib::ClientImpl::create_and_connect_socket(socket, error)) return false;
  base::Error err = CheckServedBySelf(socket.sock, host_and_port_, wait);
  if (!err) return true;
  ::close(socket.sock);
  socket.sock = INVALID_SOCKET;
  error = httplib::Error::Connection;
  std::lock_guard l(mu_);
  refusal_ = err.message();
  return false;
}

}  // namespace platform
