/*
 * Sends a local file to the running program's /api/import and reports the answer. ImportCommand
 * takes the listen address from the configuration found from the working directory. SendImport
 * checks the file, builds the query from its escaped name, its modification time in milliseconds
 * and an optional split layout, then streams its bytes. It exits with 0 when the file is accepted
 * (202), 3 when nothing answers at the address, and 1 otherwise.
 */
#include "app/cli_import.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "config/config.h"
#include "platform/own_server.h"

namespace app {

namespace {

void say(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  std::fputc('\n', to);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// Unreserved characters pass through and every other byte is percent-encoded in upper-case hex,
// one byte at a time, so "a b.wav" becomes "a%20b.wav".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += char(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

int SendImport(const std::string& addr, const std::string& file, bool split) {
  // A refusal can come before the whole file is sent, and the connection
  // is then closed: the answer is read, not a signal taken.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string name = std::filesystem::path(file).filename().string();
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    say(stderr, fmt::format("{}: {}", file, base::ErrnoText(errno)));
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    say(stderr, fmt::format("{}: не обычный файл", file));
    return 1;
  }
  // Without a colon, rfind gives npos: substr then keeps the whole address as the host, and the
  // port is 80.
  const size_t colon = addr.rfind(':');
  const std::string host = addr.substr(0, colon);
  const int port = colon == std::string::npos ? 80 : std::atoi(addr.c_str() + colon + 1);
  platform::OwnServerClient client(host, port);
  client.set_connection_timeout(2, 0);
  // Recognising the file takes a moment after its last byte.
  client.set_read_timeout(120, 0);
  client.set_write_timeout(60, 0);

  // Seconds and nanoseconds are joined before truncating to milliseconds, so 12 s and 345678901 ns
  // give 12345.
  const auto modified = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  std::string path = "/api/import?filename=" + QueryEscape(name) +
                     "&modified=" + std::to_string(modified.count());
  if (split) path += "&layout=split";
  const size_t size = size_t(st.st_size);
  std::vector<char> buf(1 << 20);
  bool readFailed = false;
  // Each call reads at most one 1 MiB buffer at the given offset with pread, so no shared file
  // position is involved. A short or failed read sets readFailed and aborts the upload; that flag
  // is checked only after a refusal, because a refusal explains the broken send better.
  auto provider = [&](size_t offset, size_t length, httplib::DataSink& sink) {
    const size_t want = std::min(length, buf.size());
    ssize_t n = ::pread(fd.get(), buf.data(), want, off_t(offset));
    if (n <= 0) {
      readFailed = true;
      return false;
    }
    return sink.write(buf.data(), size_t(n));
  };
  std::fprintf(stderr, "отправляю %s (%.1f МиБ)…\n", name.c_str(), double(size) / (1 << 20));
  auto res = client.Post(path, size, provider, "application/octet-stream");
  // A refusal can close the connection early, so it is reported before read failures or transport
  // errors.
  if (std::string refusal = client.Refusal(); !refusal.empty()) {
    say(stderr, refusal);
    return 1;
  }
  if (readFailed) {
    say(stderr, fmt::format("{}: файл не прочитался до конца", file));
    return 1;
  }
  if (!res) {
    if (res.error() == httplib::Error::Connection) {
      say(stderr, fmt::format("rechevik не запущен: по адресу http://{}/ никто не отвечает.\n"
                              "Запустите его (команда rechevik или ярлык «речевичка» в меню приложений) "
                              "и повторите: rechevik import {}{}",
                              addr, base::Quote(file), split ? " --split" : ""));
      return 3;
    }
    say(stderr, fmt::format("{}: связь с программой оборвалась ({})", name, httplib::to_string(res.error())));
    return 1;
  }
  if (res->status == 202) {
    std::string meeting = res->body;
    // The meeting name is the text after the first colon-quote up to the next quote, so
    // {"meeting":"X"} gives X. Without that pattern the whole body is printed.
    if (auto q1 = meeting.find(":\""); q1 != std::string::npos) {
      meeting = meeting.substr(q1 + 2);
      meeting = meeting.substr(0, meeting.find('"'));
    }
    say(stdout, fmt::format("{}: принят, встреча {}. Раскодирование и разбор идут в программе; "
                            "ход — на странице http://{}/",
                            name, meeting, addr));
    return 0;
  }
  // Any other status prints the server's body, without its trailing line breaks.
  say(stderr, trimmed(res->body));
  return 1;
}

int ImportCommand(const std::string& file, bool split) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    say(stderr, fmt::format("getwd: {}", base::ErrnoText(errno)));
    return 1;
  }
  auto cfg = config::Load(cwd);
  if (!cfg.ok()) {
    say(stderr, fmt::format("config: {}", cfg.error()));
    return 1;
  }
  return SendImport(cfg->ListenAddr(), file, split);
}

}  // namespace app
