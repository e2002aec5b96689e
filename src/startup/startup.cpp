/*
 * Builds and installs the login autostart entry. set finds the autostart folder from the
 * environment and reads the running program's path from /proc/self/exe. It renders a desktop entry
 * for that path, writes it to a temporary file in the folder and renames it over the entry, so the
 * entry is replaced in one step. Turning the entry off unlinks it. The path is first made valid
 * UTF-8 by lossy_utf8, then escaped for its format: xml_escape for the property list, Exec quoting
 * for the desktop entry.
 */
#include "startup/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/system/utf8.hpp"

namespace kelm::startup {
namespace {

using error::KelmError;

// Invalid byte sequences become U+FFFD, as a lossy UTF-8 conversion would.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  // The loop relies on utf8_sequence_at giving a nonzero length even for an invalid prefix; a zero
  // length would never advance.
  while (!s.empty()) {
    const auto seq = platform::system::utf8_sequence_at(s);
    if (seq.valid) {
      out.append(s.substr(0, seq.length));
    } else {
      out += "\xEF\xBF\xBD";  // a maximal invalid prefix is replaced once
    }
    s.remove_prefix(seq.length);
  }
  return out;
}

// & must be replaced first: a later & pass would rewrite the entities already written, turning "<"
// into "&amp;lt;" instead of "&lt;".
std::string xml_escape(std::string s) {
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      auto at = s.find(from, pos);
      // at - pos is the span up to the match; when no match remains, npos copies the rest of s.
      out.append(s, pos, at == std::string::npos ? std::string::npos : at - pos);
      if (at == std::string::npos) break;
      out += to;
      // The search runs over s while out collects the result, so inserted entity text is never
      // matched again.
      pos = at + from.size();
    }
    s = std::move(out);
  };
  replace_all("&", "&amp;");
  replace_all("<", "&lt;");
  replace_all(">", "&gt;");
  replace_all("\"", "&quot;");
  replace_all("'", "&apos;");
  return s;
}

// On a read failure or an empty target there is no path to write, and set reports LocalFiles.
std::optional<std::string> program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.string();
}

bool write_file(const std::filesystem::path& path, const std::string& contents) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_TRUNC drops what an
  // earlier file of the same name held.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at done; a call interrupted by a
  // signal (EINTR) is retried.
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // close's result counts, since it can report a write error late.
  return ::close(fd) == 0;
}

}  // namespace

// The program path is the only variable part; it is escaped so that it cannot close the string
// element early.
std::string plist_contents(std::string_view program_path) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out +=
      "<plist version=\"1.0\"><dict><key>Label</key><string>com.brackenmoor.kelm</string>"
      "<key>ProgramArguments</key><array><string>";
  out += xml_escape(lossy_utf8(program_path));
  out += "</string></array><key>RunAtLoad</key><true/></dict></plist>\n";
  return out;
}

std::optional<std::string> desktop_entry_contents(std::string_view program_path) {
  std::string path = lossy_utf8(program_path);
  // A line break would end the Exec line and start a new key, so such paths are refused rather
  // than escaped.
  if (path.find_first_of("\n\r") != std::string::npos) return std::nullopt;
  // Quoted Exec argument: ", `, $ and \ take a backslash; then the file's own
  // string escaping doubles every backslash: a backslash is written as four,
  // a quote, backtick or dollar sign follows two; % is written %%.
  std::string exec = "\"";
  // Examples: /opt/x$y becomes "/opt/x\\$y", a\b becomes "a\\\\b" and a%b becomes "a%%b".
  for (char c : path) {
    if (c == '\\')
      exec += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$')
      exec += std::string("\\\\") + c;
    else if (c == '%')
      exec += "%%";
    else
      exec += c;
  }
  exec += '"';
  return "[Desktop Entry]\nType=Application\nName=Tandemquill\nExec=" + exec + "\nX-GNOME-Autostart-enabled=true\n";
}

// XDG_CONFIG_HOME is used only when it starts with a slash; an empty or relative value falls back
// to HOME/.config. HOME must be set either way.
std::optional<std::filesystem::path> autostart_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base =
      (xdg && xdg[0] == '/') ? std::filesystem::path(xdg) : std::filesystem::path(home) / ".config";
  return base / "autostart";
}

error::Status set(bool enabled) {
  auto folder = autostart_folder();
  if (!folder) return KelmError::LocalFiles;
  auto entry = *folder / (std::string(kIdentifier) + ".desktop");
  if (!enabled) {
    // An entry that is already missing counts as off, so turning it off twice succeeds. Any other
    // unlink failure is PermissionDenied.
    if (::unlink(entry.c_str()) == 0 || errno == ENOENT) return {};
    return KelmError::PermissionDenied;
  }
  std::error_code ec;
  // is_directory checks afterwards that the path really is a folder.
  std::filesystem::create_directories(*folder, ec);
  if (ec || !std::filesystem::is_directory(*folder)) return KelmError::PermissionDenied;
  auto program = program_path();
  if (!program) return KelmError::LocalFiles;
  auto contents = desktop_entry_contents(*program);
  if (!contents) return KelmError::LocalFiles;
  // The process id keeps two running copies from sharing a temp file. The .tmp ending keeps the
  // file from being read as an entry before the rename.
  auto temp = *folder / ("." + std::string(kIdentifier) + "." + std::to_string(::getpid()) + ".tmp");
  if (!write_file(temp, *contents)) return KelmError::PermissionDenied;
  // open's 0666 is narrowed only by the umask; chmod sets the final mode.
  if (::chmod(temp.c_str(), 0600) != 0) return KelmError::PermissionDenied;
  // rename replaces an existing entry in one step, so readers see either the old text or the new
  // text.
  if (::rename(temp.c_str(), entry.c_str()) != 0) return KelmError::PermissionDenied;
  return {};
}

}  // namespace kelm::startup
