/*
 * Builds the login-autostart collaborator: loginAutostart gathers the entry path and the program's
 * path, and the returned object forwards its queries and changes to the platform autostart calls
 * with those two fixed values.
 */
#include "app/autostart.h"

#include "base/files.h"
#include "platform/autostart.h"
#include "platform/base_dir.h"

namespace app {

namespace {

class LoginAutostart final : public handler::Autostart {
 public:
  LoginAutostart(std::string path, std::string exe) : path_(std::move(path)), exe_(std::move(exe)) {}
  base::Result<bool> Enabled() override { return platform::AutostartEnabled(path_); }
  base::Error Set(bool on) override { return platform::SetAutostart(path_, on, exe_); }

 private:
  const std::string path_;
  const std::string exe_;
};

}  // namespace

std::shared_ptr<handler::Autostart> loginAutostart() {
  std::string path = platform::AutostartPath();
  auto dir = platform::ExecutableDir();
  // Either value missing gives null, so callers must check before use.
  if (path.empty() || !dir) return nullptr;
  // The target is "rechevik" joined to the executable's directory, e.g. /opt/r/bin gives
  // /opt/r/bin/rechevik.
  return std::make_shared<LoginAutostart>(std::move(path), base::JoinPath({*dir, "rechevik"}));
}

}  // namespace app
