/*
 * Writes, removes and reads the program's own GNOME custom shortcut by running the `gsettings`
 * command. SetGnomeKey checks the binding, mode, port and command path before it writes anything,
 * then sets the entry's name, command and binding, and only then adds the entry's path to the list
 * of custom shortcuts if it is not already there. RemoveGnomeKey takes the path out of the list
 * first, then resets the entry's three keys. CurrentGnomeKey reports an empty key unless the path
 * is listed. Every call goes through gsettings(), which turns a failed run into an error that
 * carries the command's trimmed standard error.
 */
#include "app/gnome_key.h"

#include <chrono>
#include <regex>
#include <vector>

#include "base/context.h"
#include "platform/command.h"

namespace app {

const base::Error ErrBadGnomeKey = base::Error::Sentinel("клавиша для GNOME не задана");

namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kListKey = "custom-keybindings";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kName = "речевичка: диктовка";

// gsettings addresses a relocatable schema at a chosen path as SCHEMA:PATH, so the entry's keys
// live under kGnomeKeyPath.
std::string entrySchema() { return std::string(kEntrySchema) + ":" + std::string(kGnomeKeyPath); }

base::Result<std::string> gsettings(std::vector<std::string> args) {
  args.insert(args.begin(), "gsettings");
  // Each run gets its own ten-second timeout, so a hung gsettings cannot block the caller.
  platform::Captured got =
      platform::RunCaptured(base::Context::Background().WithTimeout(std::chrono::seconds(10)), args, {}, 1 << 20);
  if (got.Err) {
    std::string why = got.Stderr;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    // args[1] is the subcommand (set, get or reset), because "gsettings" was inserted in front of
    // the caller's arguments.
    return base::Errorf("gsettings {}: {}{}", args[1], got.Err, why.empty() ? "" : " (" + why + ")");
  }
  return got.Stdout;
}

// The strings of a GVariant list of strings as gsettings prints it:
// "['/a/', '/b/']" or "@as []". Paths hold no quotes.
std::vector<std::string> parseList(const std::string& text) {
  std::vector<std::string> out;
  // Quotes are taken in pairs, and the search resumes after each closing quote. For "['/a/',
  // '/b/']" this yields "/a/" and "/b/"; "@as []" has no quote and yields nothing.
  for (size_t at = text.find('\''); at != std::string::npos;) {
    const size_t end = text.find('\'', at + 1);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = text.find('\'', end + 1);
  }
  return out;
}

std::string printList(const std::vector<std::string>& items) {
  // A bare "[]" would carry no element type in GVariant text, so an empty list is written with the
  // type annotation.
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + gvariantString(items[i]);
  return out + "]";
}

// The value of a string key as gsettings prints it: 'text'.
std::string unquote(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing newlines and spaces are trimmed, the outer quotes dropped, and each backslash removed
  // while the character after it is kept. This reverses gvariantString: 'it\'s' reads back as
  // it's.
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace

std::string gvariantString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Example: it's becomes 'it\'s', and a\b becomes 'a\\b'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

base::Error SetGnomeKey(const GnomeKey& key, const std::string& keyCommand, int port) {
  // An accelerator as GNOME spells one: modifiers in angle brackets, then
  // one key name.
  static const std::regex accel("^(<[A-Za-z0-9]+>)*[A-Za-z0-9_]+$");
  // "<Control><Alt>space" and "Pause" pass. "Ctrl+V" fails, because + is not allowed, and so does
  // any binding longer than 100 characters.
  if (key.binding.empty() || key.binding.size() > 100 || !std::regex_match(key.binding, accel)) {
    return base::Errorf("{}: {} — нужна запись вида <Control><Alt>space или Pause", ErrBadGnomeKey,
                        key.binding.empty() ? "пусто" : key.binding);
  }
  if (key.mode != "toggle" && key.mode != "hold") {
    return base::Errorf("{}: режим {} — нужен toggle или hold", ErrBadGnomeKey, key.mode);
  }
  if (port < 1 || port > 65535) return base::Errorf("{}: порт {}", ErrBadGnomeKey, port);
  // The command line GNOME runs through its own parser: the program's path
  // is quoted for it.
  const std::string command =
      "\"" + keyCommand + "\" --port " + std::to_string(port) + " " + key.mode;
  // This check runs before any gsettings write. A quote, backslash or newline in the path would
  // break the quoting of the command line.
  if (keyCommand.find_first_of("\"\\\n") != std::string::npos) {
    return base::Errorf("{}: путь к rechevik-key с кавычками: {}", ErrBadGnomeKey, keyCommand);
  }
  const std::string schema = entrySchema();
  // The keys are written one by one, and the first failure returns. Earlier keys may then stay
  // written, but the path is not yet added to the list.
  for (const auto& [k, v] : {std::pair<const char*, std::string>{"name", kName}, {"command", command},
                             {"binding", key.binding}}) {
    if (auto r = gsettings({"set", schema, k, gvariantString(v)}); !r) return r.error();
  }
  // Our entry joins the list after the user's own, which stay as they are.
  auto list = gsettings({"get", kListSchema, kListKey});
  if (!list) return list.error();
  std::vector<std::string> paths = parseList(*list);
  // The path is appended only when it is absent, so calling this again changes the entry without
  // listing it twice.
  if (std::find(paths.begin(), paths.end(), kGnomeKeyPath) == paths.end()) {
    paths.emplace_back(kGnomeKeyPath);
    if (auto r = gsettings({"set", kListSchema, kListKey, printList(paths)}); !r) return r.error();
  }
  return {};
}

base::Error RemoveGnomeKey() {
  auto list = gsettings({"get", kListSchema, kListKey});
  if (!list) return list.error();
  std::vector<std::string> paths = parseList(*list);
  // The entry's keys are reset even when its path was not in the list.
  if (auto it = std::find(paths.begin(), paths.end(), kGnomeKeyPath); it != paths.end()) {
    paths.erase(it);
    if (auto r = gsettings({"set", kListSchema, kListKey, printList(paths)}); !r) return r.error();
  }
  for (const char* k : {"name", "command", "binding"}) {
    if (auto r = gsettings({"reset", entrySchema(), k}); !r) return r.error();
  }
  return {};
}

base::Result<GnomeKey> CurrentGnomeKey() {
  auto list = gsettings({"get", kListSchema, kListKey});
  if (!list) return list.error();
  std::vector<std::string> paths = parseList(*list);
  // Not listed: both binding and mode are empty.
  if (std::find(paths.begin(), paths.end(), kGnomeKeyPath) == paths.end()) return GnomeKey{};
  auto binding = gsettings({"get", entrySchema(), "binding"});
  if (!binding) return binding.error();
  auto command = gsettings({"get", entrySchema(), "command"});
  if (!command) return command.error();
  GnomeKey key{unquote(*binding), "toggle"};
  const std::string cmd = unquote(*command);
  // The mode is read back from the command's last word, as SetGnomeKey wrote it. Anything not
  // ending in " hold" counts as toggle.
  if (cmd.size() >= 5 && cmd.compare(cmd.size() - 5, 5, " hold") == 0) key.mode = "hold";
  return key;
}

}  // namespace app
