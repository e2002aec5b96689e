/*
 * Tests the update check: what judge makes of each kind of feed text and fetch outcome, the
 * compact JSON an Update writes, and how check runs curl. FakeCurl writes a shell script into a
 * temporary directory and points check at it through set_curl_for_tests. Its destructor sets the
 * path back to /usr/bin/curl, and tests that set the path by hand reset it the same way. Expected
 * and actual answers both go through describe, so each comparison is between two plain strings and
 * a mismatch prints readably. The last pair of tests runs check again in a started process, where
 * curl's environment and signal handling can be recorded.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "support/started_program.hpp"
#include "support/temp_dir.hpp"
#include "updates/updates.hpp"
#include "website/website.hpp"

namespace kelm::updates {
namespace {

// kSite is the site root built from website::kHost. kProduct adds "/tandemquill/", which is the
// download_url used by every case that expects an update.
const std::string kSite = "https://" + std::string(website::kHost);
const std::string kProduct = kSite + "/tandemquill/";

// The product page with its host in upper case.
std::string shouted_product() {
  // Upper-cases the host byte by byte. The cast to unsigned char keeps bytes above 0x7F from
  // reaching toupper as negative values. The "url in other case" case expects this address to be
  // rejected, so the URL comparison is case-sensitive.
  std::string host(website::kHost);
  for (auto& c : host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "https://" + host + "/tandemquill/";
}

std::string feed(const std::string& version, const std::string& published = "true", const std::string& url = kProduct) {
  return "{\"version\":\"" + version + "\",\"published\":" + published + ",\"download_url\":\"" + url + "\"}";
}

// An Update becomes its JSON and a failure gets a "failure: " prefix, so a failure text can never
// compare equal to an update.
std::string describe(const Answer& a) {
  if (auto* u = std::get_if<Update>(&a)) return u->to_json();
  return "failure: " + std::get<std::string>(a);
}

// The "same version" case expects up_to_date for 0.2.3, so that is the version the feeds are
// judged against.
Answer up_to_date() { return Update{"Tandemquill is up to date.", false}; }
Answer available(const std::string& v) { return Update{"Tandemquill " + v + " is available.", true}; }
Answer failure(std::string_view t) { return std::string(t); }

TEST(UpdateCheck, JudgesFeedsByTheRules) {
  struct Case {
    const char* what;
    bool fetched;
    std::string output;
    Answer expected;
  };
  // Versions compare piece by piece as numbers: 0.1.99 is older than 0.2.3 because the minor piece
  // is compared before the patch. Each piece must fit in 32 bits, so 4294967295 passes and
  // 4294967296 fails. An unpublished feed gives kTesting even with a bad version and an empty URL,
  // so `published` is judged before the other fields. The array form is read by position as
  // version, published, URL.
  const std::vector<Case> cases = {
      {"same version", true, feed("0.2.3"), up_to_date()},
      {"newer patch", true, feed("0.2.4"), available("0.2.4")},
      {"newer minor", true, feed("0.3.0"), available("0.3.0")},
      {"newer major", true, feed("1.0.0"), available("1.0.0")},
      {"older patch", true, feed("0.2.2"), up_to_date()},
      {"older minor", true, feed("0.1.99"), up_to_date()},
      {"leading zeros and plus kept as written", true, feed("+01.002.3"), available("+01.002.3")},
      {"two pieces", true, feed("1.0"), failure(kInvalid)},
      {"four pieces", true, feed("1.0.0.0"), failure(kInvalid)},
      {"empty piece", true, feed("1..0"), failure(kInvalid)},
      {"letter", true, feed("v1.0.0"), failure(kInvalid)},
      {"trailing space", true, feed("1.0.0 "), failure(kInvalid)},
      {"beyond 32 bits", true, feed("4294967296.0.0"), failure(kInvalid)},
      {"largest 32-bit value", true, feed("4294967295.0.0"), available("4294967295.0.0")},
      {"minus sign", true, feed("-1.0.0"), failure(kInvalid)},
      {"unpublished with bad fields", true, feed("x", "false", ""), failure(kTesting)},
      {"url without final slash", true, feed("9.0.0", "true", kSite + "/tandemquill"), failure(kInvalid)},
      {"url in other case", true, feed("9.0.0", "true", shouted_product()), failure(kInvalid)},
      {"url with query", true, feed("9.0.0", "true", kProduct + "?x=1"), failure(kInvalid)},
      {"quoted true", true, feed("9.0.0", "\"true\""), failure(kInvalid)},
      {"null published", true, feed("9.0.0", "null"), failure(kInvalid)},
      {"extra key ignored", true,
       "{\"notes\":{\"a\":[1,2]},\"version\":\"0.2.4\",\"published\":true,\"download_url\":\"" + kProduct + "\"}",
       available("0.2.4")},
      {"repeated key", true,
       "{\"version\":\"0.2.4\",\"version\":\"0.2.4\",\"published\":true,\"download_url\":\"" + kProduct + "\"}",
       failure(kInvalid)},
      {"missing key", true, "{\"version\":\"0.2.4\",\"published\":true}", failure(kInvalid)},
      {"trailing text", true, feed("0.2.4") + "x", failure(kInvalid)},
      {"surrounding line feeds", true, "\n" + feed("0.2.4") + "\r\n", available("0.2.4")},
      {"array form", true, "[\"0.2.4\",true,\"" + kProduct + "\"]", available("0.2.4")},
      {"short array", true, "[\"0.2.4\",true]", failure(kInvalid)},
      {"empty output", true, "", failure(kInvalid)},
      {"failed fetch", false, feed("9.9.9"), failure(kOffline)},
  };
  // judge takes whether the fetch succeeded and its output. A failed fetch gives kOffline even
  // when the output is a valid newer feed.
  for (auto& c : cases) EXPECT_EQ(describe(judge(c.fetched, c.output)), describe(c.expected)) << c.what;
}

TEST(UpdateCheck, WritesTheResultCompactly) {
  // No spaces are written, quotes are escaped with a backslash, and the two UTF-8 bytes of é are
  // kept as they are.
  EXPECT_EQ((Update{"Tandemquill 1.0 is \"new\" \xc3\xa9", true}).to_json(),
            "{\"message\":\"Tandemquill 1.0 is \\\"new\\\" \xc3\xa9\",\"available\":true}");
}

// A stand-in for curl: records its arguments, one a line, and answers with
// the feed or the status it is told to.
class FakeCurl {
 public:
  // The script writes each argument it gets to the args file, one per line. If a status file
  // exists, it exits with the number in that file; otherwise it prints the body.
  FakeCurl(const std::string& body) {
    std::ofstream(dir_ / "body") << body;
    std::ofstream s(dir_ / "curl");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (dir_ / "args").string() << "\n"
      << "[ -f " << (dir_ / "status").string() << " ] && exit $(cat " << (dir_ / "status").string() << ")\n"
      << "cat " << (dir_ / "body").string() << "\n";
    // The stream is closed so the whole script is on disk before it is made executable and run.
    s.close();
    ::chmod((dir_ / "curl").c_str(), 0755);
    // From here on, check runs this script until the destructor puts back /usr/bin/curl.
    set_curl_for_tests((dir_ / "curl").string());
  }
  ~FakeCurl() { set_curl_for_tests("/usr/bin/curl"); }
  // The status file only needs to exist: the next run exits with this number and prints no body.
  void fail_with(int status) { std::ofstream(dir_ / "status") << status; }
  // Gives an empty list when the script has not run, because there is then no args file to read.
  std::vector<std::string> args() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  const kelm::test::TempDir& dir() const { return dir_; }

 private:
  kelm::test::TempDir dir_;
};

// The arguments are compared in order, so check must pass these sixteen in exactly this sequence,
// with the feed address release.json last.
TEST(UpdateCheck, RunsCurlWithExactlyTheSixteenArguments) {
  FakeCurl curl(feed("0.2.4"));
  EXPECT_EQ(describe(check()), describe(available("0.2.4")));
  EXPECT_EQ(curl.args(),
            (std::vector<std::string>{"--fail", "--silent", "--show-error", "--proto", "=https", "--proto-redir",
                                      "=https", "--max-redirs", "0", "--connect-timeout", "5", "--max-time", "20",
                                      "--max-filesize", "16384", kSite + "/tandemquill/release.json"}));
}

TEST(UpdateCheck, FailedOrMissingCurlIsOffline) {
  {
    FakeCurl curl(feed("0.2.4"));
    curl.fail_with(22);
    // A nonzero exit from curl is answered the same way as a curl that cannot start at all:
    // kOffline.
    EXPECT_EQ(describe(check()), describe(failure(kOffline)));
  }
  set_curl_for_tests("/nonexistent/curl");
  EXPECT_EQ(describe(check()), describe(failure(kOffline)));
  set_curl_for_tests("/usr/bin/curl");
}

TEST(UpdateCheck, ReadsAtMostSixteenKibibytesEvenWhenCurlDoesNot) {
  std::string big = feed("0.2.4");
  // Inserts a 20000-character "pad" member right after the opening brace. This keeps the JSON
  // valid but pushes the body past the 16384 bytes allowed by --max-filesize. The script ignores
  // that flag, so the kOffline answer has to come from check's own limit on what it reads.
  big.insert(1, "\"pad\":\"" + std::string(20000, 'x') + "\",");
  FakeCurl curl(big);
  EXPECT_EQ(describe(check()), describe(failure(kOffline)));
}

// curl gets the user's environment, not the settings the program made for
// its own WebKit processes, and default signal handling.
TEST(UpdateCheck, CurlGetsTheEnvironmentTheProgramWasStartedWith) {
  // Starts a process that runs the test named here, passing "curl" to the helper.
  kelm::test::expect_passes_as_started_program("UpdateCheck.ChecksAsAStartedProgram", "curl");
}

TEST(UpdateCheck, ChecksAsAStartedProgram) {
  auto dir = kelm::test::started_program_dir();
  // In an ordinary run there is no started-program directory, so this test only does its work
  // inside the process the test above starts.
  if (!dir) GTEST_SKIP() << "runs in the process the test above starts";
  kelm::test::make_the_programs_settings();
  kelm::test::write_recording_stand_in(*dir / "curl", feed("0.2.4"));
  set_curl_for_tests((*dir / "curl").string());
  // The check runs on the pool, on a thread that may block signals.
  Answer answer = failure("not run");
  // The check runs on a new thread that blocks four signals first. The recorded call then shows
  // the signal handling curl gets when it is started from such a thread. join() makes sure
  // `answer`, which the lambda writes by reference, is final before it is read.
  std::thread([&answer] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    answer = check();
  }).join();
  EXPECT_EQ(describe(answer), describe(available("0.2.4")));
  auto rec = kelm::test::read_record(*dir / "curl");
  // There is no record when curl was never run, and then the checks on the record cannot proceed.
  ASSERT_TRUE(rec);
  kelm::test::expect_given_as_started(*rec);
  set_curl_for_tests("/usr/bin/curl");
}

}  // namespace
}  // namespace kelm::updates
