// The settings sheet's collaborator: the configuration's folders, the
// microphone (RECH_MIC, else the page's stored choice, else the sound
// server's default) and how dictation runs in this session.
#pragma once

#include <functional>
#include <memory>
#include <vector>
#include <string>

#include "config/config.h"
#include "config/stored.h"
#include "handler/collaborators.h"

namespace app {

struct SettingsFacts {
  std::string cwd;            // the program's working folder
  bool dictationOn = false;   // the service started
  std::string dictationOff;   // why not, when not
  std::string insertPath;     // insertPathName of the session
  // The latest dictated texts, the latest first; may be absent.
  std::function<std::vector<handler::DictatedText>()> dictated;
};

// The stored choices of the page, in the data directory; kept only in
// memory (and said so in the log) when that folder cannot be used.
std::shared_ptr<config::Stored> openStoredSettings(const config::Config& cfg);

std::shared_ptr<handler::Settings> newSettings(const config::Config& cfg, std::shared_ptr<config::Stored> stored,
                                               SettingsFacts facts);

}  // namespace app
