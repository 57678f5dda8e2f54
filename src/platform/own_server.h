// An HTTP client of this user's own program on a loopback port.
//
// Any account of the machine may listen on a loopback port the program is
// not holding at the moment (it is not running, or another account got
// there first). What a client sends there, and what a page opened there
// shows, would then belong to that account. This client checks every
// connection it opens: the request goes out only when the program at the
// other end runs as the user of this process.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>

namespace platform {

class OwnServerClient final : public httplib::ClientImpl {
 public:
  OwnServerClient(const std::string& host, int port);

  // How long a connection may wait for the program to accept it before its
  // owner can be told (see CheckServedBySelf); two seconds unless set.
  void set_owner_wait(std::chrono::milliseconds wait);

  // Why the last connection was refused (in words for the user); empty
  // when none was. A refused request fails with httplib::Error::Connection.
  std::string Refusal() const;

 protected:
  bool create_and_connect_socket(Socket& socket, httplib::Error& error) override;

 private:
  mutable std::mutex mu_;
  std::string refusal_;
  std::chrono::milliseconds ownerWait_{2000};
};

}  // namespace platform
