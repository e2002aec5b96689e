/*
 * Tests for the startup module: the exact launch-agent property list with its XML escaping, the
 * autostart desktop entry with its Exec quoting, and set, which writes or removes that entry under
 * the user's config folder. HomeFixture points HOME at a temporary folder and unsets
 * XDG_CONFIG_HOME so the entry lands in a known place, putting HOME back afterward. Desktop-entry
 * cases are checked as text and also by parsing them back with GLib's key-file and argument
 * splitting.
 */
#include "startup/startup.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using kelm::error::KelmError;

namespace {

std::string read(const fs::path& p) {
  // Binary mode keeps the bytes exactly as written.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct HomeFixture : ::testing::Test {
  kelm::test::TempDir dir;
  fs::path home = dir.path();
  std::string old_home;
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home = h;
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }
  // The path set is expected to use while XDG_CONFIG_HOME is unset.
  fs::path entry() const { return home / ".config/autostart/com.brackenmoor.kelm.desktop"; }
};

}  // namespace

TEST(LaunchAgent, PropertyListIsExactAndEscapesInOrder) {
  EXPECT_EQ(kelm::startup::plist_contents("/Applications/Tandemquill.app/Contents/MacOS/kelm"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>Label</key><string>com.brackenmoor.kelm</string>"
            "<key>ProgramArguments</key><array><string>/Applications/Tandemquill.app/Contents/MacOS/kelm"
            "</string></array><key>RunAtLoad</key><true/></dict></plist>\n");
  // Each of &, <, >, " and ' becomes its entity; an existing entity is escaped again, so escaping
  // runs once over the raw text, and a byte that is not valid UTF-8 becomes the replacement
  // sequence shown.
  struct Case {
    std::string path, escaped;
  } cases[] = {
      {"/a&b", "/a&amp;b"},     {"/<x>", "/&lt;x&gt;"},           {"/\"q'", "/&quot;q&apos;"},
      {"/&amp;", "/&amp;amp;"}, {"/bad\xff", "/bad\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    auto text = kelm::startup::plist_contents(c.path);
    EXPECT_NE(text.find("<string>" + c.escaped + "</string>"), std::string::npos) << c.path;
  }
}

TEST(LaunchAgent, DesktopEntryQuotesTheProgramPath) {
  EXPECT_EQ(*kelm::startup::desktop_entry_contents("/opt/tq/kelm"),
            "[Desktop Entry]\nType=Application\nName=Tandemquill\nExec=\"/opt/tq/kelm\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Inside the quotes ", `, $ and \ take a backslash, and the value's own
  // string escaping then doubles every backslash; % is written %%.
  struct Case {
    // Worked: the path /o\p gets a backslash before its backslash inside the quotes, giving /o\\p,
    // and the value escaping then doubles both, giving /o\\\\p.
    std::string path, exec;
  } cases[] = {
      {"/a b/$x%\"", R"("/a b/\\$x%%\\"")"},
      {"/o\\p", R"("/o\\\\p")"},
      {"/home/pat/My Apps/it's \\ $HOME `x` 100%\"/kelm",
       R"("/home/pat/My Apps/it's \\\\ \\$HOME \\`x\\` 100%%\\"/kelm")"},
      {"/opt/%f\\\\/kelm", R"("/opt/%%f\\\\\\\\/kelm")"},
  };
  for (const auto& c : cases) {
    auto text = kelm::startup::desktop_entry_contents(c.path);
    ASSERT_TRUE(text.has_value()) << c.path;
    EXPECT_NE(text->find("\nExec=" + c.exec + "\n"), std::string::npos) << c.path << "\n" << *text;

    // GLib's key-file reader and argument splitting give the path back.
    GKeyFile* file = g_key_file_new();
    GError* failure = nullptr;
    ASSERT_TRUE(g_key_file_load_from_data(file, text->c_str(), text->size(), G_KEY_FILE_NONE, &failure));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &failure);
    EXPECT_NE(exec, nullptr) << c.path << ": " << (failure ? failure->message : "");
    if (exec) {
      int argc = 0;
      gchar** argv = nullptr;
      EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
      if (argv) {
        EXPECT_EQ(argc, 1) << exec;
        std::string program = argv[0];
        // The launcher's last step: %% is one %.
        for (std::size_t at = 0; (at = program.find("%%", at)) != std::string::npos; ++at) program.erase(at, 1);
        EXPECT_EQ(program, c.path);
        g_strfreev(argv);
      }
      g_free(exec);
    }
    // The one GError is shared by both GLib calls and freed only if either set it.
    if (failure) g_error_free(failure);
    g_key_file_free(file);
  }
  EXPECT_FALSE(kelm::startup::desktop_entry_contents("/a\nExec=/bin/evil").has_value())
      << "a line break would let the path add keys of its own";
}

TEST_F(HomeFixture, TurnsOnWithPrivateModeAndOffIdempotently) {
  // A umask of 0 around the call shows that the 0600 mode comes from set itself and not from the
  // process mask.
  auto old_mask = umask(0);
  ASSERT_TRUE(kelm::startup::set(true).ok());
  umask(old_mask);
  ASSERT_TRUE(fs::exists(entry()));
  struct stat st {};
  ASSERT_EQ(stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The entry runs this test binary, resolved through /proc/self/exe.
  EXPECT_NE(read(entry()).find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\""), std::string::npos);
  ASSERT_TRUE(kelm::startup::set(true).ok()) << "turning on twice rewrites the entry";
  ASSERT_TRUE(kelm::startup::set(false).ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(kelm::startup::set(false).ok()) << "a missing entry counts as off";
}

TEST_F(HomeFixture, FailureCodes) {
  // A folder at the entry's path makes both removal and writing fail as PermissionDenied.
  fs::create_directories(entry());  // a folder where the entry should be
  EXPECT_EQ(kelm::startup::set(false), kelm::error::Status(KelmError::PermissionDenied));
  EXPECT_EQ(kelm::startup::set(true), kelm::error::Status(KelmError::PermissionDenied));
  fs::remove_all(home / ".config");
  // A regular file named .config blocks creating the autostart folder beneath it.
  std::ofstream(home / ".config") << "not a folder";
  EXPECT_EQ(kelm::startup::set(true), kelm::error::Status(KelmError::PermissionDenied));
  // With HOME unset as well as XDG_CONFIG_HOME there is no config location, reported as
  // LocalFiles; TearDown sets HOME again.
  unsetenv("HOME");
  EXPECT_EQ(kelm::startup::set(true), kelm::error::Status(KelmError::LocalFiles));
  EXPECT_EQ(kelm::startup::set(false), kelm::error::Status(KelmError::LocalFiles));
}
